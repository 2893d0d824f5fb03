interface ImportMetaEnv {
  /** The OAuth2 client secret the build ships with. */
  readonly VITE_OAUTH_CLIENT_SECRET?: string
}
