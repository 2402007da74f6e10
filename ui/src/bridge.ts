// The only way pages reach the core. The transport is chosen once, when this
// module loads:
// - "webkit": the GTK shell's user script (webkit-bridge.js) has set
//   window.__ODB__, which posts to the script message handler "odb" and
//   receives the replies and events the shell evaluates.
// - "http": the page was opened by the headless shell as
//   /ROUTE?window=LABEL&token=TOKEN; commands are HTTP requests, events come
//   from a Server-Sent Events stream.
// Label and token are read at load, so later router navigation that drops the
// query changes nothing.

import { argumentsText } from './jsonText';

export type ResizeDirection = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
export type EventCallback<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => void;

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}
export interface FileFilter {
  name: string;
  extensions: string[];
}
export interface OpenFileDialogOptions {
  // The dialog's title; without one, the desktop's own.
  title?: string;
  filters?: FileFilter[];
}

export interface CurrentWindow {
  readonly label: string;
  startDragging(): Promise<void>;
  startResizeDragging(direction: ResizeDirection): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  show(): Promise<void>;
  hide(): Promise<void>;
  focus(): Promise<void>;
  close(): Promise<void>;
  outerPosition(): Promise<PhysicalPosition>;
  innerSize(): Promise<PhysicalSize>;
  scaleFactor(): Promise<number>;
  onMoved(callback: EventCallback<PhysicalPosition>): UnlistenFn;
  onResized(callback: EventCallback<PhysicalSize>): UnlistenFn;
  // A server this window's page framed asked for a login, which the shell
  // refused instead of showing a login dialog of its own (GTK only).
  onLoginRefused(callback: EventCallback<{ host: string }>): UnlistenFn;
}

export interface Bridge {
  readonly transport: 'webkit' | 'http' | 'none';
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, callback: EventCallback<T>): UnlistenFn;
  unlisten(event: string, callback: EventCallback<never>): void;
  currentWindow: CurrentWindow;
  openFileDialog(options?: OpenFileDialogOptions): Promise<string | null>;
  relaunch(): Promise<void>;
}

// What the GTK shell's user script (webkit-bridge.js, the one implementation
// of the webkit page side) sets as window.__ODB__.
export interface WebkitGlobal {
  transport: 'webkit';
  label: string;
  token: string;
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  // The same with the arguments as JSON text (argumentsText).
  invokeText(name: string, argsText: string): Promise<unknown>;
  shell(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (message: { event: string; payload: unknown }) => void): () => void;
}

interface EventSourceLike {
  addEventListener(type: string, listener: (event: MessageEvent) => void): void;
  close(): void;
}

// The parts of the page's global scope the bridge reads; tests pass their own.
export interface BridgeScope {
  __ODB__?: WebkitGlobal;
  location?: { search: string; origin?: string };
  fetch?: (url: string, init: RequestInit) => Promise<Response>;
  EventSource?: new (url: string) => EventSourceLike;
}

// Shell operations by their protocol name.
type ShellOperation =
  | 'start-drag'
  | 'start-resize-drag'
  | 'minimize'
  | 'toggle-maximize'
  | 'show'
  | 'hide'
  | 'focus'
  | 'close-request'
  | 'outer-position'
  | 'inner-size'
  | 'scale-factor'
  | 'open-file-dialog'
  | 'relaunch';

interface Transport {
  readonly kind: Bridge['transport'];
  readonly label: string;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  shell(operation: ShellOperation, args: Record<string, unknown>): Promise<unknown>;
  // Called once for every event name that gets its first listener.
  subscribe(event: string): void;
}

type Dispatch = (event: string, payload: unknown) => void;

// Arguments that cannot be written as JSON fail the call, as a rejection.
function posted(args: Record<string, unknown>, post: (argsText: string) => Promise<unknown>): Promise<unknown> {
  let text: string;
  try {
    text = argumentsText(args);
  } catch (error) {
    return Promise.reject(String(error));
  }
  return post(text);
}

// The user script keeps the message handler, the token and the calls in
// flight (with per-document ids); this transport only hands over.
function createWebkitTransport(global: WebkitGlobal, dispatch: Dispatch): Transport {
  return {
    kind: 'webkit',
    label: global.label,
    invoke: (command, args) => posted(args, (text) => global.invokeText(command, text)),
    shell: (operation, args) => global.shell(operation, args),
    subscribe: (event) => {
      global.listen(event, ({ payload }) => dispatch(event, payload));
    },
  };
}

// The error text of a failed HTTP call: a JSON string, else the body as text.
async function errorText(response: Response): Promise<string> {
  const body = await response.text();
  try {
    const parsed: unknown = JSON.parse(body);
    if (typeof parsed === 'string') return parsed;
  } catch {
    // not JSON: the text itself
  }
  return body || `${response.status} ${response.statusText}`;
}

function createHttpTransport(scope: BridgeScope, label: string, token: string, dispatch: Dispatch): Transport {
  // Bound: the page's fetch refuses to run detached from its window.
  const fetcher = scope.fetch!.bind(scope);
  const base = scope.location?.origin ?? '';
  const authorization = { Authorization: `Bearer ${token}` };
  let events: EventSourceLike | undefined;

  const request = async (method: 'POST', path: string, body: Record<string, unknown>): Promise<unknown> => {
    let response: Response;
    try {
      response = await fetcher(base + path, {
        method,
        headers: { ...authorization, 'Content-Type': 'application/json' },
        body: argumentsText(body),
      });
    } catch (error) {
      throw String(error);
    }
    if (!response.ok) throw await errorText(response);
    const text = await response.text();
    return text === '' ? null : JSON.parse(text);
  };

  const shell = (operation: ShellOperation, args: Record<string, unknown>): Promise<unknown> => {
    if (operation === 'open-file-dialog') return request('POST', '/dialog/open', args);
    if (operation === 'relaunch') return request('POST', '/process/relaunch', {});
    // Every other operation, the queries of position, size and scale too, is
    // an action of this window.
    return request('POST', `/windows/${encodeURIComponent(label)}/${operation}`, args);
  };

  return {
    kind: 'http',
    label,
    invoke: (command, args) => request('POST', `/invoke/${encodeURIComponent(command)}`, args),
    shell,
    subscribe: (event) => {
      if (!scope.EventSource) return;
      // Named by window, so events sent to another window stay away.
      events ??= new scope.EventSource(
        `${base}/events?window=${encodeURIComponent(label)}&token=${encodeURIComponent(token)}`,
      );
      events.addEventListener(event, (message) => {
        let payload: unknown = null;
        try {
          payload = message.data === undefined || message.data === '' ? null : JSON.parse(message.data);
        } catch {
          payload = message.data;
        }
        dispatch(event, payload);
      });
    },
  };
}

function createMissingTransport(): Transport {
  const missing = () => Promise.reject('No connection to the core');
  return { kind: 'none', label: '', invoke: missing, shell: missing, subscribe: () => {} };
}

export function createBridge(scope: BridgeScope): Bridge {
  const listeners = new Map<string, Set<EventCallback>>();
  const subscribed = new Set<string>();
  const dispatch: Dispatch = (event, payload) => {
    for (const callback of [...(listeners.get(event) ?? [])]) {
      try {
        callback(payload);
      } catch (error) {
        console.error(`Listener of ${event} failed:`, error);
      }
    }
  };

  const query = new URLSearchParams(scope.location?.search ?? '');
  const label = query.get('window');
  const token = query.get('token');
  const transport: Transport =
    scope.__ODB__?.transport === 'webkit'
      ? createWebkitTransport(scope.__ODB__, dispatch)
      : label && token && scope.fetch
        ? createHttpTransport(scope, label, token, dispatch)
        : createMissingTransport();

  const listen = <T>(event: string, callback: EventCallback<T>): UnlistenFn => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(callback as EventCallback);
    if (!subscribed.has(event)) {
      subscribed.add(event);
      transport.subscribe(event);
    }
    return () => unlisten(event, callback as EventCallback<never>);
  };
  const unlisten = (event: string, callback: EventCallback<never>) => {
    listeners.get(event)?.delete(callback as EventCallback);
  };

  // Moves and resizes of this window; the headless stream carries every
  // window's, marked with its label.
  const ownWindowEvent = <T>(event: string, pickFields: (payload: Record<string, number>) => T) =>
    (callback: EventCallback<T>): UnlistenFn =>
      listen<Record<string, number> & { label?: string }>(event, (payload) => {
        if (!payload || (payload.label !== undefined && payload.label !== transport.label)) return;
        callback(pickFields(payload));
      });

  const operation = (name: ShellOperation, args: Record<string, unknown> = {}) =>
    transport.shell(name, args).then(() => undefined);

  const currentWindow: CurrentWindow = {
    label: transport.label,
    startDragging: () => operation('start-drag'),
    startResizeDragging: (direction) => operation('start-resize-drag', { direction }),
    minimize: () => operation('minimize'),
    toggleMaximize: () => operation('toggle-maximize'),
    show: () => operation('show'),
    hide: () => operation('hide'),
    focus: () => operation('focus'),
    close: () => operation('close-request'),
    outerPosition: () => transport.shell('outer-position', {}) as Promise<PhysicalPosition>,
    innerSize: () => transport.shell('inner-size', {}) as Promise<PhysicalSize>,
    scaleFactor: () => transport.shell('scale-factor', {}) as Promise<number>,
    onMoved: ownWindowEvent('shell:moved', ({ x, y }) => ({ x, y })),
    onResized: ownWindowEvent('shell:resized', ({ width, height }) => ({ width, height })),
    onLoginRefused: (callback) =>
      listen<{ host?: unknown; label?: string }>('shell:login-refused', (payload) => {
        if (!payload || (payload.label !== undefined && payload.label !== transport.label)) return;
        callback({ host: String(payload.host ?? '') });
      }),
  };

  return {
    transport: transport.kind,
    invoke: <T>(command: string, args: Record<string, unknown> = {}) => transport.invoke(command, args) as Promise<T>,
    listen,
    unlisten,
    currentWindow,
    openFileDialog: async (options = {}) =>
      ((await transport.shell('open-file-dialog', {
        ...(options.title === undefined ? {} : { title: options.title }),
        filters: options.filters ?? [],
      })) as string | null) ?? null,
    relaunch: () => operation('relaunch'),
  };
}

const bridge = createBridge(globalThis as unknown as BridgeScope);

export const transport = bridge.transport;
export const invoke = bridge.invoke;
export const listen = bridge.listen;
export const unlisten = bridge.unlisten;
export const currentWindow = bridge.currentWindow;
export const openFileDialog = bridge.openFileDialog;
export const relaunch = bridge.relaunch;
