// The About & Updates card's states.
import type { UpdateInfo } from '../api/types';

export type UpdateState = 'idle' | 'checking' | 'available' | 'downloading' | 'up-to-date' | 'error';

export function updateText(state: UpdateState, update: UpdateInfo | null, error: string): string {
  switch (state) {
    case 'idle':
      return 'Click to check for updates';
    case 'checking':
      return 'Checking for updates...';
    case 'available':
      return `Update available: v${update?.new_version ?? ''}`;
    case 'downloading':
      return 'Downloading update...';
    case 'up-to-date':
      return "You're up to date!";
    case 'error':
      return error;
  }
}
