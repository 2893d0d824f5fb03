import type { MessageSchema } from './en'

const fr: MessageSchema = {
  pages: {
    placeholder: {
      title: 'Vaultbays Drive',
      logoAlt: 'Logo de Vaultbays Drive',
      subtitle: 'Votre espace sécurisé est en cours de préparation.',
    },
  },
}

export default fr
