import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import './styles/tokens.css'
import './styles/base.css'

createApp(App).use(createPinia()).mount('#app')
// For the start-up benchmark: where the page's own start ends.
performance.mark('melvo-mounted')
