// Timers and listeners that end with the component that started them.
import { onScopeDispose } from 'vue';
import { onEvent, type EventName, type EventPayloads } from '../api/events';

// A repeating timer; returns the function that stops it early.
export function useInterval(action: () => void, milliseconds: number): () => void {
  let timer: ReturnType<typeof setInterval> | undefined = setInterval(action, milliseconds);
  const stop = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  onScopeDispose(stop);
  return stop;
}

// A one-shot timer, cleared when the component goes.
export function useTimeout(action: () => void, milliseconds: number): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined = setTimeout(() => {
    timer = undefined;
    action();
  }, milliseconds);
  const stop = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  onScopeDispose(stop);
  return stop;
}

export function useCoreEvent<E extends EventName>(event: E, callback: (payload: EventPayloads[E]) => void): () => void {
  const stop = onEvent(event, callback);
  onScopeDispose(stop);
  return stop;
}

export function useKeydown(callback: (event: KeyboardEvent) => void): () => void {
  window.addEventListener('keydown', callback);
  const stop = () => window.removeEventListener('keydown', callback);
  onScopeDispose(stop);
  return stop;
}
