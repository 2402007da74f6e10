// The countdown page's clock: a 1 s tick that starts 50 ms after mount,
// confirms 500 ms after reaching zero, and cancels on request. Only one
// confirmation is in flight at a time. Once the count has run out, the
// action is due: a confirmation that fails then (or an early one still in
// flight that fails after it) is tried again a second later, until one
// succeeds or the user cancels.
import { onScopeDispose, ref } from 'vue';

export interface CountdownHooks {
  confirm(): Promise<unknown>;
  cancel(): Promise<unknown>;
  close(): Promise<unknown>;
}

export const startDelay = 50;
export const tickInterval = 1000;
export const executeDelay = 500;
export const retryDelay = 1000;

export function useCountdown(duration: number, hooks: CountdownHooks) {
  const shown = ref(duration);
  const started = ref(false);
  let tick: ReturnType<typeof setInterval> | undefined;
  const timeouts = new Set<ReturnType<typeof setTimeout>>();
  let confirming = false;
  let cancelling = false;
  let due = false;

  const later = (milliseconds: number, action: () => void) => {
    const timer = setTimeout(() => {
      timeouts.delete(timer);
      action();
    }, milliseconds);
    timeouts.add(timer);
  };
  const stopTick = () => {
    if (tick !== undefined) clearInterval(tick);
    tick = undefined;
  };

  async function execute() {
    if (confirming || cancelling) return;
    confirming = true;
    try {
      await hooks.confirm();
    } catch (error) {
      console.error('Failed to execute action:', error);
      confirming = false;
      if (due && !cancelling) later(retryDelay, () => due && void execute());
      return;
    }
    await hooks.close().catch((error) => console.error('Failed to close window:', error));
  }

  // The count ran out: confirm now, or leave it to the confirmation in
  // flight, whose failure will then try again.
  function executeWhenDue() {
    due = true;
    void execute();
  }

  async function cancel() {
    if (cancelling) return;
    stopTick();
    due = false;
    cancelling = true;
    try {
      await hooks.cancel();
    } catch (error) {
      console.error('Failed to cancel action:', error);
      cancelling = false;
      return;
    }
    await hooks.close().catch((error) => console.error('Failed to close window:', error));
  }

  function onTick() {
    if (shown.value > 0) shown.value -= 1;
    if (shown.value === 0) {
      stopTick();
      later(executeDelay, executeWhenDue);
    }
  }

  function onKeydown(event: KeyboardEvent) {
    if (event.key === 'Escape') void cancel();
    else if (event.key === 'Enter') void execute();
  }

  later(startDelay, () => {
    started.value = true;
    tick = setInterval(onTick, tickInterval);
    window.addEventListener('keydown', onKeydown);
  });

  onScopeDispose(() => {
    stopTick();
    for (const timer of timeouts) clearTimeout(timer);
    timeouts.clear();
    window.removeEventListener('keydown', onKeydown);
  });

  return { shown, started, execute, cancel };
}
