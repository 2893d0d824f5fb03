export * from './graphql'
export {
  NoAccessError,
  isPubliclyShared,
  isWritableDataroom,
  queryDatarooms,
  toDataroomRow,
  type DataroomRow,
  type RemoteDataroom,
} from './datarooms'
export { fetchAllPages } from '../api'
export { useDataroomSelectionStore, type DataroomSelectionStore } from './selectionStore'
export { default as DataroomSelection } from './DataroomSelection.vue'
export { default as PublicLinkIndicator } from './PublicLinkIndicator.vue'
export { default as Tooltip } from './Tooltip.vue'
