// Notification profiles as the pages show and send them.
import type { NotificationProfile } from '../api/types';

export function sortedProfiles(profiles: NotificationProfile[]): NotificationProfile[] {
  return [...profiles].sort((a, b) => a.name.localeCompare(b.name));
}

// The file name of a sound path, for either kind of separator.
export function soundFileName(path: string): string {
  const afterSlash = path.slice(path.lastIndexOf('/') + 1);
  return afterSlash.slice(afterSlash.lastIndexOf('\\') + 1);
}

export function volumePercent(volume: number): number {
  return Math.round(volume * 100);
}

export function roundVolume(volume: number): number {
  return Math.round(volume * 100) / 100;
}

// How the main window answers a create, edit or delete of the page: with the
// core's refusal, or null once it was done. The page shows a refusal where
// the user acted and keeps what was typed.
export type Settle = (refusal: string | null) => void;

export interface ProfileForm {
  name: string;
  title: string;
  message: string;
  soundPath: string;
  volume: number;
}

export function emptyForm(): ProfileForm {
  return { name: '', title: '', message: '', soundPath: '', volume: 1 };
}

export function canCreate(form: ProfileForm): boolean {
  return form.name.trim() !== '';
}

// A new profile: no image (the page has no image field).
export function profileFromForm(form: ProfileForm): NotificationProfile {
  return {
    name: form.name,
    title: form.title,
    message: form.message,
    sound_path: form.soundPath === '' ? null : form.soundPath,
    enabled: true,
    volume: form.volume,
    muted: false,
  };
}

// Saving the edit dialog enables and unmutes the profile, and keeps the image
// the file holds: the page has no image field, but must not erase one.
export function editedProfile(original: NotificationProfile, form: ProfileForm): NotificationProfile {
  return {
    name: original.name,
    title: form.title,
    message: form.message,
    sound_path: form.soundPath === '' ? null : form.soundPath,
    image_path: original.image_path ?? null,
    enabled: true,
    volume: form.volume,
    muted: false,
  };
}

export const audioFilter = { name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac'] };
export const imageFilter = { name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp'] };
