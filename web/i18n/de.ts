import type { MessageSchema } from './en'

const de: MessageSchema = {
  pages: {
    placeholder: {
      title: 'Vaultbays Drive',
      logoAlt: 'Logo von Vaultbays Drive',
      subtitle: 'Ihr sicheres Laufwerk wird vorbereitet.',
    },
  },
}

export default de
