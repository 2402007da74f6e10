import { describe, expect, it, vi } from 'vitest';
import { createBridge, type BridgeScope, type WebkitGlobal } from './bridge';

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

function webkitScope() {
  const postMessage = vi.fn();
  const global: WebkitGlobal = { transport: 'webkit', label: 'toast_3', token: 'webkit-token' };
  const scope: BridgeScope = {
    __ODB__: global,
    webkit: { messageHandlers: { odb: { postMessage } } },
    location: { search: '?window=main&token=ignored' },
  };
  return { scope, global, postMessage };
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
    await relaunch();

    const requests = scope.fetch.mock.calls.map(([url, init]) => [url.replace('http://127.0.0.1:4000', ''), init.body]);
    expect(requests).toEqual([
      ['/windows/countdown/start-drag', '{}'],
      ['/windows/countdown/start-resize-drag', '{"direction":"se"}'],
      ['/windows/countdown/minimize', '{}'],
      ['/windows/countdown/toggle-maximize', '{}'],
      ['/windows/countdown/close-request', '{}'],
      ['/dialog/open', '{"filters":[{"name":"Audio","extensions":["mp3"]}]}'],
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
    expect(FakeEventSource.instances.map((source) => source.url)).toEqual(['http://127.0.0.1:4000/events?token=secret']);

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
  it('posts invocations and shell operations with the token and settles them by reply', async () => {
    const { scope, global, postMessage } = webkitScope();
    const bridge = createBridge(scope);

    const settings = bridge.invoke('get_app_settings');
    const failing = bridge.invoke('nope', { a: 1 });
    const resize = bridge.currentWindow.startResizeDragging('nw');
    const position = bridge.currentWindow.outerPosition();

    expect(postMessage.mock.calls.map(([message]) => message)).toEqual([
      { token: 'webkit-token', id: 1, kind: 'invoke', name: 'get_app_settings', args: {} },
      { token: 'webkit-token', id: 2, kind: 'invoke', name: 'nope', args: { a: 1 } },
      { token: 'webkit-token', id: 3, kind: 'shell', name: 'start-resize-drag', args: { direction: 'nw' } },
      { token: 'webkit-token', id: 4, kind: 'shell', name: 'outer-position', args: {} },
    ]);

    global.reply!(4, true, { x: 5, y: 6 });
    global.reply!(2, false, 'Command nope not found');
    global.reply!(1, true, { autoStart: false });
    global.reply!(1, true, 'a second reply is ignored');
    global.reply!(3, true, null);

    await expect(settings).resolves.toEqual({ autoStart: false });
    await expect(failing).rejects.toBe('Command nope not found');
    await expect(resize).resolves.toBeUndefined();
    await expect(position).resolves.toEqual({ x: 5, y: 6 });
  });

  it('keeps the message handler it found at start', async () => {
    const { scope, global, postMessage } = webkitScope();
    const bridge = createBridge(scope);
    const intruder = vi.fn();
    scope.webkit = { messageHandlers: { odb: { postMessage: intruder } } };

    const call = bridge.currentWindow.close();
    global.reply!(1, true, null);
    await call;

    expect(intruder).not.toHaveBeenCalled();
    expect(postMessage).toHaveBeenCalledWith({ token: 'webkit-token', id: 1, kind: 'shell', name: 'close-request', args: {} });
  });

  it('delivers events the shell evaluates, including its own moves', () => {
    const { scope, global } = webkitScope();
    const bridge = createBridge(scope);
    const received: unknown[] = [];
    const moves: unknown[] = [];
    bridge.listen('show-countdown', (payload) => received.push(payload));
    bridge.currentWindow.onMoved((position) => moves.push(position));

    global.event!('show-countdown', { action: 'shutdown', duration: 10 });
    global.event!('unrelated', 1);
    global.event!('shell:moved', { x: 3, y: 4 });

    expect(received).toEqual([{ action: 'shutdown', duration: 10 }]);
    expect(moves).toEqual([{ x: 3, y: 4 }]);
  });

  it('rejects when the message handler is missing', async () => {
    const bridge = createBridge({ __ODB__: { transport: 'webkit', label: 'main', token: 't' } });
    await expect(bridge.invoke('get_config')).rejects.toBe('The message handler odb is missing');
  });
});
