// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref } from 'vue';
import { byTestId, flush, mount, typeInto } from '../test/mount';
import UiModal from './UiModal.vue';
import TitleBar from './TitleBar.vue';
import { fake } from '../test/fakeBridge';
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
    // The form starts over once the main window says the profile was created.
    const onCreateProfile = (p: NotificationProfile, settle: (refusal: string | null) => void) => {
      created.push(p);
      settle(null);
    };
    mounted = await mount(Notifications, { props: { profiles: [], onCreateProfile } });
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

describe('the title bar', () => {
  afterEach(() => {
    fake.reset();
    vi.restoreAllMocks();
  });

  it('starts a window drag from the bar but never from its buttons', async () => {
    mounted = await mount(TitleBar);
    const press = (element: Element) => element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    for (const id of ['open-stream', 'navigate', 'minimize', 'maximize', 'close', 'theme-button']) press(byTestId(document, id));
    await flush();
    expect(fake.windowCalls).toEqual([]);
    press(document.querySelector('.title-bar-name')!);
    await flush();
    expect(fake.windowCalls).toEqual(['startDragging']);
  });

  it('navigates only within our own origin', async () => {
    const errors: string[] = [];
    vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => errors.push(args.map(String).join(' ')));
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const answers = ['https://evil.example/', 'javascript:alert(1)', ''];
    const prompt = vi.spyOn(window, 'prompt').mockImplementation(() => answers.shift() ?? null);
    mounted = await mount(TitleBar);
    const before = window.location.href;
    for (let i = 0; i < 3; i += 1) byTestId(document, 'navigate').click();
    expect(prompt).toHaveBeenCalledWith('Enter URL to navigate to:', '/');
    expect(window.location.href).toBe(before);
    expect(errors).toEqual([
      'Refused to navigate to another origin: https://evil.example/',
      'Refused to navigate to another origin: javascript:alert(1)',
    ]);
  });
});
