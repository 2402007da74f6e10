// The debug "navigate" prompt loads addresses of our own origin only: a page
// of another origin in the main window would hold the bridge's window.
export function ownOriginAddress(answer: string, current: string): string | null {
  let target: URL;
  try {
    target = new URL(answer, current);
  } catch {
    return null;
  }
  return target.origin === new URL(current).origin ? target.href : null;
}
