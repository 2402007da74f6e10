// Saves of the whole configuration, one after another.
//
// Each change becomes one save of the whole record, sent only after the
// previous save has answered, so an older record never lands after a newer
// one. A reload (after "config-changed") is applied only when no save is
// waiting and no change happened while it ran, so it never undoes an edit on
// screen. Nothing is saved before the first successful load: a save of the
// placeholder values would erase the user's broker, token and placeholder.
import type { Config } from '../api/types';

export interface ConfigSaverHooks {
  load(): Promise<Config>;
  save(config: Config): Promise<unknown>;
  saved?(config: Config, reply: unknown): void;
  failed?(error: unknown): void;
}

export class NotLoadedError extends Error {
  constructor() {
    super('the configuration has not been loaded yet');
  }
}

export function createConfigSaver(hooks: ConfigSaverHooks) {
  let loaded = false;
  let pending = 0;
  let generation = 0;
  let chain: Promise<void> = Promise.resolve();

  return {
    get loaded() {
      return loaded;
    },
    get pending() {
      return pending;
    },

    // Loads the record; resolves with it when it may replace what is shown,
    // or with undefined when a change is on its way to the core.
    async load(): Promise<Config | undefined> {
      const started = generation;
      const config = await hooks.load();
      loaded = true;
      return pending === 0 && started === generation ? config : undefined;
    },

    // Queues a save of `config`; resolves when that save has answered.
    save(config: Config): Promise<boolean> {
      generation += 1;
      if (!loaded) {
        hooks.failed?.(new NotLoadedError());
        return Promise.resolve(false);
      }
      pending += 1;
      const snapshot: Config = JSON.parse(JSON.stringify(config));
      const result = chain.then(async () => {
        try {
          const reply = await hooks.save(snapshot);
          hooks.saved?.(snapshot, reply);
          return true;
        } catch (error) {
          hooks.failed?.(error);
          return false;
        } finally {
          pending -= 1;
        }
      });
      chain = result.then(() => undefined);
      return result;
    },
  };
}

export type ConfigSaver = ReturnType<typeof createConfigSaver>;
