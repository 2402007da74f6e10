// The pages' content policy, written into index.html at build time. It
// governs style sheets and fonts: the interface's own, inline styles (Vue's
// style bindings, the accent palette), and the web-font service's, whose
// sheets and font files come from its origin. Nothing else names that origin.
export function fontServiceOrigin(address: string): string | null {
  if (!address) return null;
  try {
    const url = new URL(address);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.origin : null;
  } catch {
    return null;
  }
}

export function contentPolicy(fontService: string): string {
  const origin = fontServiceOrigin(fontService);
  const service = origin ? ` ${origin}` : '';
  return `style-src 'self' 'unsafe-inline'${service}; font-src 'self' data:${service}`;
}
