// The page-wide error: while it is set, the root component shows it instead of any screen.

import { ref } from 'vue'

export type AppErrorCode = 'serverUrlInvalid' | 'connectionIssues'

export const appError = ref<AppErrorCode | null>(null)
