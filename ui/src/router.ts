import { createRouter, createWebHistory } from 'vue-router';

// Each window loads the code of its own page only: a toast does not build
// the main window's pages.
const Main = () => import('./pages/Main.vue');
const Countdown = () => import('./pages/Countdown.vue');
const SingleToast = () => import('./pages/SingleToast.vue');
const StreamWindow = () => import('./pages/StreamWindow.vue');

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
