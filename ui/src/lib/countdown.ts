// What the countdown page shows and when it acts.

export interface ActionTexts {
  title: string;
  message: string;
}

const actionTexts: Record<string, ActionTexts> = {
  shutdown: { title: 'Shutdown PC', message: 'Your PC will shutdown' },
  restart: { title: 'Restart PC', message: 'Your PC will restart' },
  lock: { title: 'Lock Screen', message: 'Your screen will lock' },
  sleep: { title: 'Sleep PC', message: 'Your PC will sleep' },
  close: { title: 'Close Application', message: 'The application will close' },
  minimize: { title: 'Minimize Application', message: 'The application will minimize' },
  maximize: { title: 'Maximize Application', message: 'The application will toggle maximize' },
};

export function textsOfAction(action: string): ActionTexts {
  return Object.prototype.hasOwnProperty.call(actionTexts, action)
    ? actionTexts[action]
    : { title: 'System Action', message: 'Action will execute' };
}

export const defaultDuration = 10;

// The query's duration as whole seconds: absent or not a number counts as
// 10, a negative one as 0, so the page never shows NaN or waits forever.
export function parseDuration(text: string | null | undefined): number {
  if (text === null || text === undefined) return defaultDuration;
  const match = /^\s*([+-]?\d+)/.exec(text);
  if (!match) return defaultDuration;
  const value = Number.parseInt(match[1], 10);
  if (!Number.isFinite(value)) return defaultDuration;
  return Math.max(0, Math.min(value, Number.MAX_SAFE_INTEGER));
}

// Width of the progress bar's fill in percent.
export function progressPercent(shown: number, initial: number): number {
  const total = initial || defaultDuration;
  return ((total - shown) / total) * 100;
}
