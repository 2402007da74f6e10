// The events the core emits, with their payloads.
import { listen, type UnlistenFn } from '../bridge';
import type { ConnectionStatus, CountdownRequest } from './types';

export interface EventPayloads {
  'config-changed': null;
  'connection-status-changed': ConnectionStatus;
  'show-countdown': CountdownRequest;
  'audio-meter-level': number;
  'log-message': string;
}
export type EventName = keyof EventPayloads;

export function onEvent<E extends EventName>(event: E, callback: (payload: EventPayloads[E]) => void): UnlistenFn {
  return listen<EventPayloads[E]>(event, callback);
}
