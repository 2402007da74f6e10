import { createRouter, createWebHistory } from 'vue-router';
import Main from './pages/Main.vue';
import Countdown from './pages/Countdown.vue';
import SingleToast from './pages/SingleToast.vue';
import StreamWindow from './pages/StreamWindow.vue';

export const routes = [
  { path: '/', name: 'main', component: Main },
  { path: '/countdown', name: 'countdown', component: Countdown },
  { path: '/toast', name: 'toast', component: SingleToast },
  { path: '/stream', name: 'stream', component: StreamWindow },
];

export default createRouter({
  history: createWebHistory(),
  routes,
});
