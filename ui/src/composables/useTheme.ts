// The theme preference of this window: read once from local storage, applied
// to the root element, and followed live while it is "system".
import { ref } from 'vue';
import { parseTheme, resolveTheme, themeStorageKey, type ThemePreference } from '../lib/theme';

const preference = ref<ThemePreference>('system');
let started = false;
let media: MediaQueryList | undefined;

function systemPrefersDark(): boolean {
  return media ? media.matches : true;
}

function apply() {
  const theme = resolveTheme(preference.value, systemPrefersDark());
  const root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.classList.toggle('dark', theme === 'dark');
}

function start() {
  if (started) return;
  started = true;
  try {
    preference.value = parseTheme(window.localStorage.getItem(themeStorageKey));
  } catch (error) {
    console.error('Failed to read theme preference from localStorage:', error);
    preference.value = 'system';
  }
  media = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : undefined;
  media?.addEventListener?.('change', apply);
  apply();
}

export function useTheme() {
  start();
  return {
    preference,
    choose(choice: ThemePreference) {
      preference.value = choice;
      try {
        window.localStorage.setItem(themeStorageKey, choice);
      } catch (error) {
        console.error('Failed to save theme preference to localStorage:', error);
      }
      apply();
    },
  };
}

// For tests: forget what was read, as a new window would.
export function resetThemeForTests() {
  media?.removeEventListener?.('change', apply);
  started = false;
  media = undefined;
  preference.value = 'system';
}
