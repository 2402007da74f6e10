// A bridge for unit tests: every call is checked against the core's command
// table before a handler of the test answers it. A call that the core would
// refuse fails the test at once; a command without a handler is rejected the
// way the router rejects a command it does not know.
import { vi } from 'vitest';
import { argumentsText } from '../jsonText';
import { checkCall } from './commandTable';

type Handler = (args: Record<string, unknown>) => unknown;
type Callback = (payload: unknown) => void;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export function createFakeBridge() {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<Callback>>();
  const calls: Call[] = [];
  const misuses: string[] = [];
  const windowCalls: string[] = [];

  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    // What the core would see: the arguments as JSON text.
    const sent = JSON.parse(argumentsText(args));
    calls.push({ command, args: sent });
    const problem = checkCall(command, sent);
    if (problem) {
      misuses.push(problem);
      throw problem;
    }
    const handler = handlers.get(command);
    if (!handler) throw `Command ${command} not found`;
    return handler(args);
  });

  const windowOperation = (name: string, result: unknown = undefined) =>
    vi.fn(async () => {
      windowCalls.push(name);
      return result;
    });

  const moved = new Set<Callback>();
  const resized = new Set<Callback>();
  const currentWindow = {
    label: 'main',
    startDragging: windowOperation('startDragging'),
    startResizeDragging: vi.fn(async (direction: string) => {
      windowCalls.push(`startResizeDragging:${direction}`);
    }),
    minimize: windowOperation('minimize'),
    toggleMaximize: windowOperation('toggleMaximize'),
    show: windowOperation('show'),
    hide: windowOperation('hide'),
    focus: windowOperation('focus'),
    close: windowOperation('close'),
    outerPosition: vi.fn(async () => ({ x: 10, y: 20 })),
    innerSize: vi.fn(async () => ({ width: 900, height: 700 })),
    scaleFactor: vi.fn(async () => 1),
    onMoved: (callback: Callback) => {
      moved.add(callback);
      return () => moved.delete(callback);
    },
    onResized: (callback: Callback) => {
      resized.add(callback);
      return () => resized.delete(callback);
    },
    onLoginRefused: (callback: Callback) => {
      let set = listeners.get('shell:login-refused');
      if (!set) listeners.set('shell:login-refused', (set = new Set()));
      set.add(callback);
      return () => set!.delete(callback);
    },
  };

  return {
    transport: 'http' as const,
    invoke,
    listen: (event: string, callback: Callback) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(callback);
      return () => set!.delete(callback);
    },
    unlisten: (event: string, callback: Callback) => listeners.get(event)?.delete(callback),
    currentWindow,
    openFileDialog: vi.fn(async (): Promise<string | null> => null),
    relaunch: windowOperation('relaunch'),

    // Test side.
    calls,
    misuses,
    windowCalls,
    handle(command: string, handler: Handler) {
      handlers.set(command, handler);
    },
    emit(event: string, payload: unknown) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback(payload);
    },
    listenerCount(event: string) {
      return listeners.get(event)?.size ?? 0;
    },
    moveWindow(x: number, y: number) {
      for (const callback of [...moved]) callback({ x, y });
    },
    resizeWindow(width: number, height: number) {
      for (const callback of [...resized]) callback({ width, height });
    },
    windowListenerCount() {
      return moved.size + resized.size;
    },
    callsOf(command: string) {
      return calls.filter((call) => call.command === command);
    },
    reset() {
      handlers.clear();
      listeners.clear();
      moved.clear();
      resized.clear();
      calls.length = 0;
      misuses.length = 0;
      windowCalls.length = 0;
      invoke.mockClear();
    },
  };
}

export type FakeBridge = ReturnType<typeof createFakeBridge>;

// One fake for a whole test file; bridge.ts is replaced by it through
// vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule)).
export const fake = createFakeBridge();
export const bridgeModule = fake;
