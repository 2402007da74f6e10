/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

interface ImportMetaEnv {
  // The web-font service's address (its /list and /css paths); empty: none is asked.
  readonly VITE_FONT_SERVICE_URL?: string;
}
