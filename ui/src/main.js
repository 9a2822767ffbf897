import { createApp } from 'vue'
import App from './App.vue'
import './styles/theme.css'
import './styles/base.css'
import './styles/overlay.css'
import './styles/answer.css'
import './styles/settings.css'

createApp(App).mount('#app')
