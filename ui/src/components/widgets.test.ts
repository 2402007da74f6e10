// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref } from 'vue';
import { byTestId, flush, mount, typeInto } from '../test/mount';
import UiModal from './UiModal.vue';
import Notifications from '../pages/Notifications.vue';
import type { NotificationProfile } from '../api/types';

vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule));

let mounted: Awaited<ReturnType<typeof mount>> | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
});

describe('the modal dialog', () => {
  it('closes the topmost dialog on Escape, ignores the backdrop and stops the page from scrolling', async () => {
    const closed: string[] = [];
    const Two = defineComponent(() => {
      const outer = ref(true);
      const inner = ref(true);
      return () => [
        h(UiModal, { open: outer.value, title: 'Outer', onClose: () => (closed.push('outer'), (outer.value = false)) }, () =>
          h('input', { 'data-testid': 'outer-input' }),
        ),
        h(UiModal, { open: inner.value, title: 'Inner', onClose: () => (closed.push('inner'), (inner.value = false)) }, () =>
          h('input', { 'data-testid': 'inner-input' }),
        ),
      ];
    });
    mounted = await mount(Two);
    await flush();
    expect(document.body.style.overflow).toBe('hidden');
    (document.querySelector('.ui-modal-backdrop') as HTMLElement).click();
    expect(closed).toEqual([]);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flush();
    expect(closed).toEqual(['inner']);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flush();
    expect(closed).toEqual(['inner', 'outer']);
    expect(document.body.style.overflow).toBe('');
    expect(document.querySelector('[aria-label="Close modal"]')).toBeNull();
  });
});

describe('the create form', () => {
  it('needs a name that is not only spaces, sends it as typed and starts over', async () => {
    const created: NotificationProfile[] = [];
    mounted = await mount(Notifications, { props: { profiles: [], onCreateProfile: (p: NotificationProfile) => created.push(p) } });
    const button = byTestId(document, 'create-profile').querySelector('button')!;
    const name = byTestId(document, 'new-name') as HTMLInputElement;
    typeInto(name, '   ');
    await flush();
    expect(button.disabled).toBe(true);
    typeInto(name, ' Door bell ');
    typeInto(byTestId(document, 'new-title') as HTMLInputElement, 'Ding Dong!');
    const volume = byTestId(document, 'new-volume') as HTMLInputElement;
    volume.value = '0';
    volume.dispatchEvent(new Event('input'));
    await flush();
    expect(document.body.textContent).toContain('Volume: 0%(Muted)');
    button.click();
    await flush();
    expect(created).toEqual([
      { name: ' Door bell ', title: 'Ding Dong!', message: '', sound_path: null, enabled: true, volume: 0, muted: false },
    ]);
    expect(name.value).toBe('');
    expect(document.body.textContent).toContain('No notification profiles yet');
  });
});
