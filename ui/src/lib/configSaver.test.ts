import { describe, expect, it } from 'vitest';
import { createConfigSaver, NotLoadedError } from './configSaver';
import { initialConfig, withChange } from './config';
import type { Config } from '../api/types';

// A core whose replies the test releases one by one.
function slowCore() {
  const file: { config: Config | null } = { config: null };
  const waiting: (() => void)[] = [];
  const sent: string[] = [];
  let inFlight = 0;
  let mostInFlight = 0;
  return {
    file,
    sent,
    get mostInFlight() {
      return mostInFlight;
    },
    load: async () => structuredClone(file.config ?? initialConfig()),
    save: (config: Config) =>
      new Promise<void>((resolve) => {
        inFlight += 1;
        mostInFlight = Math.max(mostInFlight, inFlight);
        sent.push(config.mqtt.broker);
        waiting.push(() => {
          file.config = config;
          inFlight -= 1;
          resolve();
        });
      }),
    async answerNext() {
      for (let i = 0; i < 5 && waiting.length === 0; i += 1) await Promise.resolve();
      waiting.shift()?.();
      await new Promise((resolve) => setTimeout(resolve, 0));
    },
  };
}

describe('configuration saves', () => {
  it('go out one after another, so the newest lands last', async () => {
    const core = slowCore();
    const saver = createConfigSaver({ load: core.load, save: core.save });
    let shown = (await saver.load())!;
    const results: Promise<boolean>[] = [];
    for (const broker of ['a', 'ab', 'abc']) {
      shown = withChange(shown, 'mqtt', 'broker', broker);
      results.push(saver.save(shown));
    }
    expect(saver.pending).toBe(3);
    for (let i = 0; i < 3; i += 1) await core.answerNext();
    expect(await Promise.all(results)).toEqual([true, true, true]);
    expect(core.sent).toEqual(['a', 'ab', 'abc']);
    expect(core.mostInFlight).toBe(1);
    expect(core.file.config?.mqtt.broker).toBe('abc');
  });

  it('applies a reload only when no save is waiting', async () => {
    const core = slowCore();
    const saver = createConfigSaver({ load: core.load, save: core.save });
    await saver.load();
    const saved = saver.save(withChange(initialConfig(), 'mqtt', 'broker', 'typed'));
    expect(await saver.load()).toBeUndefined();
    await core.answerNext();
    await saved;
    expect((await saver.load())?.mqtt.broker).toBe('typed');
  });

  it('drops a reload that a change overtook while it ran', async () => {
    const core = slowCore();
    const saver = createConfigSaver({ load: core.load, save: async (config) => core.save(config) });
    await saver.load();
    const reload = saver.load();
    const saved = saver.save(withChange(initialConfig(), 'mqtt', 'broker', 'new'));
    await core.answerNext();
    await saved;
    expect(await reload).toBeUndefined();
  });

  it('saves nothing before the first load has answered', async () => {
    const core = slowCore();
    const failures: unknown[] = [];
    let loadFails = true;
    const saver = createConfigSaver({
      load: async () => {
        if (loadFails) throw 'Failed to load config: Failed to parse config.toml';
        return core.load();
      },
      save: core.save,
      failed: (error) => failures.push(error),
    });
    await expect(saver.load()).rejects.toContain('Failed to parse');
    expect(await saver.save(initialConfig())).toBe(false);
    expect(core.sent).toEqual([]);
    expect(failures[0]).toBeInstanceOf(NotLoadedError);
    loadFails = false;
    await saver.load();
    const saved = saver.save(initialConfig());
    await core.answerNext();
    expect(await saved).toBe(true);
  });

  it('keeps going after a failed save', async () => {
    const sent: string[] = [];
    const saver = createConfigSaver({
      load: async () => initialConfig(),
      save: async (config) => {
        sent.push(config.mqtt.broker);
        if (config.mqtt.broker === 'bad') throw 'Failed to save config: Failed to write config.toml';
      },
    });
    await saver.load();
    const first = saver.save(withChange(initialConfig(), 'mqtt', 'broker', 'bad'));
    const second = saver.save(withChange(initialConfig(), 'mqtt', 'broker', 'good'));
    expect([await first, await second]).toEqual([false, true]);
    expect(sent).toEqual(['bad', 'good']);
    expect(saver.pending).toBe(0);
  });
});
