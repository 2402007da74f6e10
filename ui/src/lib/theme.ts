// The theme preference shared by every window through local storage.
export type ThemePreference = 'light' | 'dark' | 'system';
export const themeStorageKey = 'orvanta-ui-theme';
export const themeChoices: ThemePreference[] = ['light', 'dark', 'system'];

export function parseTheme(stored: string | null | undefined): ThemePreference {
  return stored === 'light' || stored === 'dark' || stored === 'system' ? stored : 'system';
}

export function resolveTheme(preference: ThemePreference, systemPrefersDark: boolean): 'light' | 'dark' {
  if (preference === 'system') return systemPrefersDark ? 'dark' : 'light';
  return preference;
}

export const themeLabels: Record<ThemePreference, string> = { light: 'Light', dark: 'Dark', system: 'System' };
