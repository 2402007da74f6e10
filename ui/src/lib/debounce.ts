// One timer that every call restarts; the action runs once the calls have
// paused for `delay` milliseconds.
export interface Debouncer {
  trigger(): void;
  cancel(): void;
}

export function createDebouncer(delay: number, action: () => void): Debouncer {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    trigger() {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = undefined;
        action();
      }, delay);
    },
    cancel() {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}

export const windowBoundsDelay = 300;
