// Fonts of text layers. The web-font service's address is a build setting
// (ORVANTA_FONT_SERVICE_URL, handed to Vite as VITE_FONT_SERVICE_URL);
// without one no request is made and the picker offers the generic families
// and the faces the interface ships.
export interface FontFamily {
  familyName: string;
  category: string;
}

export const genericFamilies = ['sans-serif', 'serif', 'monospace', 'cursive', 'fantasy', 'system-ui'];
const familiesWithoutSheet = ['sans-serif', 'serif', 'monospace'];

export const localFamilies: FontFamily[] = [
  { familyName: 'Inter Variable', category: 'sans-serif' },
  { familyName: 'Cousine', category: 'monospace' },
  ...genericFamilies.map((name) => ({ familyName: name, category: 'generic' })),
];

export function fontServiceAddress(): string {
  return ((import.meta.env.VITE_FONT_SERVICE_URL as string | undefined) ?? '').replace(/\/+$/, '');
}

// The family as a canvas font names it: generic families bare, others quoted.
export function canvasFamily(family: string | null | undefined): string {
  const name = family || 'sans-serif';
  return genericFamilies.includes(name) ? name : `"${name.replace(/"/g, '')}"`;
}

// A text layer's font size in pixels of a frame `frameWidth` wide.
export function scaledFontSize(fontSize: number | null | undefined, frameWidth: number): number {
  return (fontSize ?? 48) * (frameWidth / 960);
}

// The page's style sheet of a layer's family, or null when none is loaded.
export function layerFontSheet(service: string, family: string | null | undefined): string | null {
  if (!service || !family || familiesWithoutSheet.includes(family)) return null;
  if (localFamilies.some((local) => local.familyName === family)) return null;
  return `${service}/css?family=${encodeURIComponent(family.replace(/\s+/g, '-').toLowerCase())}`;
}

// The picker's sample sheet of a family.
export function pickerFontSheet(service: string, family: string): string | null {
  if (!service || localFamilies.some((local) => local.familyName === family)) return null;
  return `${service}/css?family=${encodeURIComponent(`${family}:400,500,600,700`)}`;
}

// The service's /list reply: an object whose values carry familyName and category.
export function readFontList(reply: unknown): FontFamily[] {
  if (!reply || typeof reply !== 'object') return [];
  const families: FontFamily[] = [];
  for (const value of Object.values(reply as Record<string, unknown>)) {
    const entry = value as { familyName?: unknown; category?: unknown } | null;
    if (entry && typeof entry.familyName === 'string')
      families.push({ familyName: entry.familyName, category: typeof entry.category === 'string' ? entry.category : '' });
  }
  return families.sort((a, b) => a.familyName.localeCompare(b.familyName));
}

// What the picker lists for a search text.
export function filterFonts(families: FontFamily[], search: string, current: string | null): FontFamily[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') {
    const chosen = families.find((family) => family.familyName === current);
    return chosen ? [chosen, ...families.filter((family) => family !== chosen)] : [...families];
  }
  return families
    .filter((family) => family.familyName.toLowerCase().includes(needle) || family.category.toLowerCase().includes(needle))
    .sort((a, b) => {
      const aStarts = a.familyName.toLowerCase().startsWith(needle);
      const bStarts = b.familyName.toLowerCase().startsWith(needle);
      if (aStarts !== bStarts) return aStarts ? -1 : 1;
      return a.familyName.localeCompare(b.familyName);
    });
}

export function noFontsText(search: string): string {
  return search.trim() === '' ? 'No fonts found' : `No fonts matching "${search}"`;
}

// Adds a style sheet link once per address.
const loadedSheets = new Set<string>();
export function loadStyleSheet(address: string | null) {
  if (!address || loadedSheets.has(address)) return;
  loadedSheets.add(address);
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = address;
  document.head.appendChild(link);
}

// A font size field's entry: whole pixels, 0 for an empty or unreadable entry.
export function wholeFontSize(value: string | number): number {
  const number = typeof value === 'number' ? value : Number.parseFloat(value);
  if (!Number.isFinite(number) || number <= 0) return 0;
  return Math.min(Math.round(number), 4294967295);
}
