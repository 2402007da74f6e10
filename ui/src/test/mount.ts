// Mounts a component into the test document, with a router when the page
// reads its query.
import { createApp, nextTick, type Component } from 'vue';
import { createMemoryHistory, createRouter } from 'vue-router';

export async function mount(component: Component, { props = {}, path }: { props?: Record<string, unknown>; path?: string } = {}) {
  const element = document.createElement('div');
  document.body.appendChild(element);
  const app = createApp(component, props);
  if (path !== undefined) {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/:rest(.*)*', component: { render: () => null } }],
    });
    app.use(router);
    await router.push(path);
    await router.isReady();
  }
  app.mount(element);
  await flush();
  return {
    element,
    unmount() {
      app.unmount();
      element.remove();
    },
  };
}

// Lets pending promise callbacks and Vue's updates run.
export async function flush(rounds = 10) {
  for (let i = 0; i < rounds; i += 1) {
    await Promise.resolve();
    await nextTick();
  }
}

export function byTestId(root: ParentNode, id: string): HTMLElement {
  const element = root.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  if (!element) throw new Error(`no element ${id}`);
  return element;
}

export function typeInto(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input'));
}
