const en = {
  pages: {
    placeholder: {
      title: 'Vaultbays Drive',
      logoAlt: 'Vaultbays Drive logo',
      subtitle: 'Your secure drive is getting ready.',
    },
  },
}

export type MessageSchema = typeof en
export default en
