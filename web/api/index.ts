export { useBaseUrlStore, useProxyStore } from './stores'
export {
  APP_ORIGIN,
  CONNECT_TIMEOUT_MS,
  failedBeforeSending,
  getHttpClient,
  getTokenLayer,
  initHttpClient,
  isServerOrigin,
  setTokenLayer,
  type HttpClient,
  type HttpDefaults,
  type HttpRequest,
  type SendRequest,
  type TokenLayer,
} from './http'
export { getApiClient, initApiClient, type ApiClient } from './graphql'
export { formatApiError, getGraphqlErrorMessage, GraphqlErrorAction, isServerUnavailable, UNKNOWN_GRAPHQL_ERROR } from './errors'
export {
  fetchAllPages,
  ListingBoundError,
  ListingGuard,
  MAX_LISTING_ITEMS,
  MAX_LISTING_PAGES,
  type FetchAllPagesOptions,
  type ListingBounds,
} from './pages'
export {
  DataroomContentType,
  FileState,
  fetchDataroomContentItem,
  isPubliclyShared,
  type DataroomContentItem,
} from './content'
