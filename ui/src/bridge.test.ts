import { describe, expect, it, vi } from 'vitest';
import { createBridge, type BridgeScope, type WebkitGlobal } from './bridge';
import { JsonText } from './jsonText';
import webkitBridgeSource from './webkit-bridge.js?raw';

// A fetch that answers from a table of "METHOD PATH" → [status, body] and records every request.
function fakeFetch(answers: Record<string, [number, string]> = {}) {
  return vi.fn(async (url: string, init: RequestInit) => {
    const key = `${init.method} ${url}`;
    const [status, body] = answers[key] ?? [200, 'null'];
    return new Response(body, { status });
  });
}

class FakeEventSource {
  static instances: FakeEventSource[] = [];
  listeners = new Map<string, ((event: MessageEvent) => void)[]>();
  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  close() {}
  emit(type: string, data: unknown) {
    for (const listener of this.listeners.get(type) ?? []) listener({ data: JSON.stringify(data) } as MessageEvent);
  }
}

function httpScope(search = '?window=main&token=secret', answers?: Record<string, [number, string]>) {
  FakeEventSource.instances = [];
  const location = { search, origin: 'http://127.0.0.1:4000' };
  const scope = { location, fetch: fakeFetch(answers), EventSource: FakeEventSource };
  return scope;
}

// What the GTK shell injects into a page, run against a page of our own making.
type InjectedBridge = WebkitGlobal & {
  reply(id: string, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
};
interface FakePage {
  top?: unknown;
  webkit?: { messageHandlers?: { odb?: { postMessage: (message: unknown) => void } } };
  __ODB__?: InjectedBridge;
}

function inject(page: FakePage, label = 'toast_3', token = 'webkit-token') {
  const source = webkitBridgeSource
    .replace('__ODB_LABEL__', JSON.stringify(label))
    .replace('__ODB_TOKEN__', JSON.stringify(token));
  new Function('window', source)(page);
}

function webkitScope() {
  const postMessage = vi.fn();
  const page: FakePage = { webkit: { messageHandlers: { odb: { postMessage } } } };
  page.top = page;
  inject(page);
  const global = page.__ODB__!;
  const scope: BridgeScope = { __ODB__: global, location: { search: '?window=main&token=ignored' } };
  // Every message goes out as the JSON text of its envelope.
  const posted = () =>
    postMessage.mock.calls.map(([message]) => {
      expect(typeof message).toBe('string');
      return JSON.parse(message as string);
    });
  return { scope, global, postMessage, posted, page };
}

describe('transport selection', () => {
  it.each([
    ['the user script set window.__ODB__', webkitScope().scope, 'webkit', 'toast_3'],
    ['the query names window and token', httpScope(), 'http', 'main'],
    ['the token is missing', httpScope('?window=main'), 'none', ''],
    ['the window is missing', httpScope('?token=secret'), 'none', ''],
    ['nothing is there', {}, 'none', ''],
  ])('when %s', (_, scope, transport, label) => {
    const bridge = createBridge(scope as BridgeScope);
    expect(bridge.transport).toBe(transport);
    expect(bridge.currentWindow.label).toBe(label);
  });

  it('rejects every call without a connection', async () => {
    const bridge = createBridge({});
    await expect(bridge.invoke('get_config')).rejects.toBe('No connection to the core');
    await expect(bridge.currentWindow.minimize()).rejects.toBe('No connection to the core');
  });
});

describe('headless transport', () => {
  it('posts commands with the token and resolves with the JSON reply', async () => {
    const scope = httpScope(undefined, { 'POST http://127.0.0.1:4000/invoke/get_app_settings': [200, '{"autoStart":false}'] });
    const bridge = createBridge(scope);

    await expect(bridge.invoke('get_app_settings')).resolves.toEqual({ autoStart: false });
    await bridge.invoke('update_config', { config: { mqtt: { port: 1883 } } });

    const [url, init] = scope.fetch.mock.calls[1];
    expect(url).toBe('http://127.0.0.1:4000/invoke/update_config');
    expect(init.method).toBe('POST');
    expect(new Headers(init.headers).get('Authorization')).toBe('Bearer secret');
    expect(JSON.parse(init.body as string)).toEqual({ config: { mqtt: { port: 1883 } } });
    expect(JSON.parse(scope.fetch.mock.calls[0][1].body as string)).toEqual({});
  });

  it('sends a member written as JSON text as it stands', async () => {
    const scope = httpScope();
    await createBridge(scope).invoke('send_virtual_frame', { outputId: 's1', frameData: new JsonText('[255,216]'), width: 2 });
    expect(scope.fetch.mock.calls[0][1].body).toBe('{"outputId":"s1","frameData":[255,216],"width":2}');
  });

  it.each([
    ['a JSON error string', 400, '"Invalid port"', 'Invalid port'],
    ['a plain text error', 404, 'Command nope not found', 'Command nope not found'],
  ])('rejects with the error text of %s', async (_, status, body, text) => {
    const bridge = createBridge(httpScope(undefined, { 'POST http://127.0.0.1:4000/invoke/nope': [status, body] }));
    await expect(bridge.invoke('nope')).rejects.toBe(text);
  });

  it('rejects with the network error when the request fails', async () => {
    const scope = httpScope();
    scope.fetch.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await expect(createBridge(scope).invoke('get_config')).rejects.toBe('TypeError: Failed to fetch');
  });

  it('maps window operations to window actions of its own label', async () => {
    const scope = httpScope('?window=countdown&token=secret');
    const { currentWindow, openFileDialog, relaunch } = createBridge(scope);

    await currentWindow.startDragging();
    await currentWindow.startResizeDragging('se');
    await currentWindow.minimize();
    await currentWindow.toggleMaximize();
    await currentWindow.close();
    await expect(openFileDialog({ filters: [{ name: 'Audio', extensions: ['mp3'] }] })).resolves.toBeNull();
    await expect(openFileDialog({ title: 'Choose Placeholder Image', filters: [] })).resolves.toBeNull();
    await relaunch();

    const requests = scope.fetch.mock.calls.map(([url, init]) => [url.replace('http://127.0.0.1:4000', ''), init.body]);
    expect(requests).toEqual([
      ['/windows/countdown/start-drag', '{}'],
      ['/windows/countdown/start-resize-drag', '{"direction":"se"}'],
      ['/windows/countdown/minimize', '{}'],
      ['/windows/countdown/toggle-maximize', '{}'],
      ['/windows/countdown/close-request', '{}'],
      ['/dialog/open', '{"filters":[{"name":"Audio","extensions":["mp3"]}]}'],
      ['/dialog/open', '{"title":"Choose Placeholder Image","filters":[]}'],
      ['/process/relaunch', '{}'],
    ]);
  });

  it('asks its own window for position, size and scale', async () => {
    const base = 'POST http://127.0.0.1:4000/windows/main';
    const scope = httpScope(undefined, {
      [`${base}/outer-position`]: [200, '{"x":100,"y":-50}'],
      [`${base}/inner-size`]: [200, '{"width":900,"height":700}'],
      [`${base}/scale-factor`]: [200, '1.25'],
    });
    const { currentWindow } = createBridge(scope);

    await expect(currentWindow.outerPosition()).resolves.toEqual({ x: 100, y: -50 });
    await expect(currentWindow.innerSize()).resolves.toEqual({ width: 900, height: 700 });
    await expect(currentWindow.scaleFactor()).resolves.toBe(1.25);
  });

  it('opens one event stream with the token and delivers events until unlistened', () => {
    const bridge = createBridge(httpScope());
    const changes: unknown[] = [];
    const statuses: unknown[] = [];

    const stop = bridge.listen('config-changed', (payload) => changes.push(payload));
    bridge.listen('connection-status-changed', (payload) => statuses.push(payload));
    expect(FakeEventSource.instances.map((source) => source.url)).toEqual(['http://127.0.0.1:4000/events?window=main&token=secret']);

    const [stream] = FakeEventSource.instances;
    stream.emit('config-changed', { mqtt: {} });
    stream.emit('connection-status-changed', { connected: true, message: 'ok' });
    stop();
    stream.emit('config-changed', null);

    expect(changes).toEqual([{ mqtt: {} }]);
    expect(statuses).toEqual([{ connected: true, message: 'ok' }]);
  });

  it('keeps only the moves and resizes of its own window', () => {
    const bridge = createBridge(httpScope());
    const moves: unknown[] = [];
    const sizes: unknown[] = [];
    bridge.currentWindow.onMoved((position) => moves.push(position));
    bridge.currentWindow.onResized((size) => sizes.push(size));

    const [stream] = FakeEventSource.instances;
    stream.emit('shell:moved', { label: 'stream', x: 1, y: 1 });
    stream.emit('shell:moved', { label: 'main', x: 10, y: 20 });
    stream.emit('shell:resized', { label: 'main', width: 800, height: 600 });
    stream.emit('shell:resized', { label: 'toast_1', width: 1, height: 1 });

    expect(moves).toEqual([{ x: 10, y: 20 }]);
    expect(sizes).toEqual([{ width: 800, height: 600 }]);
  });

  it('keeps label and token after the address loses its query', async () => {
    const scope = httpScope();
    const bridge = createBridge(scope);
    scope.location.search = '';

    await bridge.invoke('get_config');
    await bridge.currentWindow.focus();
    bridge.listen('config-changed', () => {});

    expect(bridge.currentWindow.label).toBe('main');
    expect(new Headers(scope.fetch.mock.calls[0][1].headers).get('Authorization')).toBe('Bearer secret');
    expect(scope.fetch.mock.calls[1][0]).toBe('http://127.0.0.1:4000/windows/main/focus');
    expect(FakeEventSource.instances[0].url).toContain('token=secret');
  });
});

describe('webkit transport', () => {
  it('posts a member written as JSON text as it stands', async () => {
    const { scope, posted } = webkitScope();
    void createBridge(scope).invoke('send_virtual_frame', { outputId: 's1', frameData: new JsonText('[255,216]') });
    expect(posted().map(({ args }) => args)).toEqual([{ outputId: 's1', frameData: [255, 216] }]);
  });

  it('posts invocations and shell operations with the token and settles them by reply', async () => {
    const { scope, global, posted } = webkitScope();
    const bridge = createBridge(scope);

    const settings = bridge.invoke('get_app_settings');
    const failing = bridge.invoke('nope', { a: 1 });
    const resize = bridge.currentWindow.startResizeDragging('nw');
    const position = bridge.currentWindow.outerPosition();

    const messages = posted();
    expect(messages.map(({ id, ...rest }) => rest)).toEqual([
      { token: 'webkit-token', kind: 'invoke', name: 'get_app_settings', args: {} },
      { token: 'webkit-token', kind: 'invoke', name: 'nope', args: { a: 1 } },
      { token: 'webkit-token', kind: 'shell', name: 'start-resize-drag', args: { direction: 'nw' } },
      { token: 'webkit-token', kind: 'shell', name: 'outer-position', args: {} },
    ]);
    const ids: string[] = messages.map(({ id }) => id);
    expect(new Set(ids).size).toBe(4);
    const prefix = ids[0].split(':')[0];
    expect(ids).toEqual([1, 2, 3, 4].map((n) => `${prefix}:${n}`));

    global.reply(ids[3], true, { x: 5, y: 6 });
    global.reply(ids[1], false, 'Command nope not found');
    global.reply(ids[0], true, { autoStart: false });
    global.reply(ids[0], true, 'a second reply is ignored');
    global.reply(ids[2], true, null);

    await expect(settings).resolves.toEqual({ autoStart: false });
    await expect(failing).rejects.toBe('Command nope not found');
    await expect(resize).resolves.toBeUndefined();
    await expect(position).resolves.toEqual({ x: 5, y: 6 });
  });

  it('never settles a call with a reply meant for the page before a reload', async () => {
    const before = webkitScope();
    createBridge(before.scope).invoke('get_config');
    const oldId: string = before.posted()[0].id;

    // The same window after a reload: a new document, a new injection.
    const after = webkitScope();
    let settled = false;
    const call = createBridge(after.scope)
      .invoke('get_config')
      .then((value) => ((settled = true), value));
    const newId: string = after.posted()[0].id;
    expect(newId).not.toBe(oldId);
    expect(newId.split(':')[1]).toBe(oldId.split(':')[1]);

    after.global.reply(oldId, true, 'meant for the old page');
    await Promise.resolve();
    expect(settled).toBe(false);
    after.global.reply(newId, true, 'for this page');
    await expect(call).resolves.toBe('for this page');
  });

  it('rejects a call whose arguments cannot be written as JSON, and posts nothing for it', async () => {
    const { scope, posted } = webkitScope();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(createBridge(scope).invoke('update_config', { config: cyclic })).rejects.toMatch(/TypeError/);
    expect(posted()).toEqual([]);
  });

  it('keeps the message handler it found at start', async () => {
    const { scope, global, posted, page } = webkitScope();
    const bridge = createBridge(scope);
    const intruder = vi.fn();
    page.webkit = { messageHandlers: { odb: { postMessage: intruder } } };

    const call = bridge.currentWindow.close();
    global.reply(posted()[0].id, true, null);
    await call;

    expect(intruder).not.toHaveBeenCalled();
    expect(posted()).toEqual([
      expect.objectContaining({ token: 'webkit-token', kind: 'shell', name: 'close-request', args: {} }),
    ]);
  });

  it('cannot be replaced or redirected by the page', () => {
    const { page } = webkitScope();
    const original = page.__ODB__;
    expect(() => {
      (page as Record<string, unknown>).__ODB__ = {};
    }).toThrow();
    expect(() => {
      (original as unknown as Record<string, unknown>).reply = () => {};
    }).toThrow();
    expect(page.__ODB__).toBe(original);
  });

  it('delivers events the shell evaluates, including its own moves', () => {
    const { scope, global } = webkitScope();
    const bridge = createBridge(scope);
    const received: unknown[] = [];
    const moves: unknown[] = [];
    bridge.listen('show-countdown', (payload) => received.push(payload));
    bridge.currentWindow.onMoved((position) => moves.push(position));

    global.event('show-countdown', { action: 'shutdown', duration: 10 });
    global.event('unrelated', 1);
    global.event('shell:moved', { x: 3, y: 4 });

    expect(received).toEqual([{ action: 'shutdown', duration: 10 }]);
    expect(moves).toEqual([{ x: 3, y: 4 }]);
  });

  it('is set up only in a top frame that has the message handler', async () => {
    const frame: FakePage = { webkit: { messageHandlers: { odb: { postMessage: vi.fn() } } }, top: {} };
    inject(frame);
    expect(frame.__ODB__).toBeUndefined();

    const page: FakePage = { webkit: { messageHandlers: {} } };
    page.top = page;
    inject(page);
    expect(page.__ODB__).toBeUndefined();
    const bridge = createBridge({ __ODB__: page.__ODB__ });
    expect(bridge.transport).toBe('none');
    await expect(bridge.invoke('get_config')).rejects.toBe('No connection to the core');
  });
});
