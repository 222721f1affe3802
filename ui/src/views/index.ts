// The seven views, keyed by their tab. They are all created at page start and stay alive, so
// each view's own start-up load runs once; each draws its content once first shown (ViewPane).
import type { Component } from 'vue'
import type { Tab } from '../stores/app'
import DailyRecView from './DailyRecView.vue'
import DiscoverView from './DiscoverView.vue'
import HistoryView from './HistoryView.vue'
import LibraryView from './LibraryView.vue'
import RankingsView from './RankingsView.vue'
import SearchView from './SearchView.vue'
import SettingsView from './SettingsView.vue'

export const VIEWS: ReadonlyArray<{ tab: Tab; component: Component }> = [
  { tab: 'discover', component: DiscoverView },
  { tab: 'daily', component: DailyRecView },
  { tab: 'rankings', component: RankingsView },
  { tab: 'library', component: LibraryView },
  { tab: 'search', component: SearchView },
  { tab: 'history', component: HistoryView },
  { tab: 'settings', component: SettingsView },
]
