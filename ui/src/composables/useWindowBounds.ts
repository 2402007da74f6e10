// Saves the main window's position and size once moves and resizes pause.
import { onScopeDispose } from 'vue';
import { currentWindow } from '../bridge';
import { saveWindowState } from '../api/commands';
import { createDebouncer, windowBoundsDelay } from '../lib/debounce';

export async function getWindowBounds() {
  const [position, size] = await Promise.all([currentWindow.outerPosition(), currentWindow.innerSize()]);
  return { x: position.x, y: position.y, width: size.width, height: size.height };
}

export async function saveWindowBounds() {
  try {
    const bounds = await getWindowBounds();
    await saveWindowState(bounds.x, bounds.y, bounds.width, bounds.height);
    console.log('Window bounds saved:', bounds);
  } catch (error) {
    console.error('Failed to save window bounds:', error);
  }
}

// Returns the function that stops listening and clears the timer.
export function setupWindowListeners(): () => void {
  const debouncer = createDebouncer(windowBoundsDelay, () => void saveWindowBounds());
  const stopMoved = currentWindow.onMoved(() => debouncer.trigger());
  const stopResized = currentWindow.onResized(() => debouncer.trigger());
  return () => {
    debouncer.cancel();
    stopMoved();
    stopResized();
  };
}

export function useWindowBounds(): void {
  onScopeDispose(setupWindowListeners());
}
