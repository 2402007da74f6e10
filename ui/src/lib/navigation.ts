// The debug "navigate" prompt loads addresses of our own origin only: a page
// of another origin in the main window would hold the bridge's window.
// Scheme and host are compared, not URL.origin, which is "null" for every
// address of a custom scheme such as orvanta://app/.
export function ownOriginAddress(answer: string, current: string): string | null {
  let target: URL;
  let base: URL;
  try {
    base = new URL(current);
    target = new URL(answer, base);
  } catch {
    return null;
  }
  return target.protocol === base.protocol && target.host === base.host ? target.href : null;
}
