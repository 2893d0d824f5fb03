// The routes of the data-room selection and the settings, for the page's router.

import type { RouteRecordRaw } from 'vue-router'
import DataroomSelection from '../datarooms/DataroomSelection.vue'
import SettingsLayout from './SettingsLayout.vue'
import AccountTab from './AccountTab.vue'
import HelpTab from './HelpTab.vue'
import { connectAccountToSelection } from './accountWiring'

// The routes come with the page's router, so the account's unlinking is wired before any screen shows.
connectAccountToSelection()

export const selectionAndSettingsRoutes: RouteRecordRaw[] = [
  { path: '/dataroomselection', name: 'dataroomSelection', component: DataroomSelection, meta: { showFooter: false } },
  {
    path: '/settings',
    component: SettingsLayout,
    children: [
      { path: '', redirect: '/settings/datarooms' },
      {
        path: 'datarooms',
        name: 'settingsDatarooms',
        component: DataroomSelection,
        props: { useFooterActions: true },
        meta: { footerActions: true },
      },
      { path: 'account', name: 'settingsAccount', component: AccountTab, meta: { footerActions: true } },
      { path: 'help', name: 'settingsHelp', component: HelpTab },
    ],
  },
]
