// Inputs of the windows the core opens, read from their URL's query.
import { parseDuration } from './countdown';

type QueryValue = string | null | (string | null)[] | undefined;
export type Query = Record<string, QueryValue>;

export function queryText(query: Query, key: string): string | undefined {
  const value = query[key];
  const first = Array.isArray(value) ? value[0] : value;
  return first === null || first === undefined ? undefined : first;
}

export function countdownQuery(query: Query): { action: string; duration: number } {
  return {
    action: queryText(query, 'action') ?? 'shutdown',
    duration: parseDuration(queryText(query, 'duration')),
  };
}

export function toastQuery(query: Query): { title: string; message: string; image: string } {
  return {
    title: queryText(query, 'title') || 'Notification',
    message: queryText(query, 'message') ?? '',
    image: queryText(query, 'image') ?? '',
  };
}

export type StreamKind = 'none' | 'rtsp' | 'web' | 'refused';

// RTSP goes through go2rtc; only web addresses are framed directly.
export function streamKind(url: string | undefined): StreamKind {
  if (!url) return 'none';
  // Exactly as configured: the relay is given this very address.
  const lower = url.toLowerCase();
  if (lower.startsWith('rtsp://') || lower.startsWith('rtsps://')) return 'rtsp';
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return 'refused';
  }
  return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? 'web' : 'refused';
}

// The host of a stream address as the page may show it: never its login,
// path or query; an address that does not parse has none.
export function streamHost(url: string | undefined): string {
  if (!url) return '';
  try {
    return new URL(url.trim()).host;
  } catch {
    return '';
  }
}

// The address with its login dropped: what a reachability probe may ask for
// (a request may not carry a login in its address).
export function withoutLogin(url: string): string {
  const parsed = new URL(url.trim());
  parsed.username = '';
  parsed.password = '';
  return parsed.href;
}

export const toastWidthRange = { min: 400, max: 600 } as const;
export const toastHeight = 100;

export function toastSize(contentWidth: number): { width: number; height: number } {
  const width = Math.min(toastWidthRange.max, Math.max(toastWidthRange.min, contentWidth));
  return { width, height: toastHeight };
}
