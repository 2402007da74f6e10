import { describe, expect, it } from 'vitest';
import { createSerialSaves } from './serialSaves';

function core() {
  const waiting: { key: string; value: number; answer: (reply: string) => void; fail: (e: unknown) => void }[] = [];
  const save = (key: string, value: number) =>
    new Promise<string>((answer, fail) => waiting.push({ key, value, answer, fail }));
  return { waiting, save };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('serial saves', () => {
  it('one save at a time per key; a newer edit replaces the one waiting; the last reply is the last edit', async () => {
    const { waiting, save } = core();
    const shown: string[] = [];
    const saves = createSerialSaves<number, string>({ save, saved: (_, reply) => shown.push(reply) });
    saves.save('scene', 1);
    saves.save('scene', 2);
    saves.save('scene', 3);
    await settle();
    expect(waiting.map((call) => call.value)).toEqual([1]);
    waiting[0].answer('after 1');
    await settle();
    // The reply of 1 is not shown: 3 is already on its way.
    expect(waiting.map((call) => call.value)).toEqual([1, 3]);
    expect(shown).toEqual([]);
    waiting[1].answer('after 3');
    await settle();
    expect(shown).toEqual(['after 3']);
    expect(saves.pending('scene')).toBe(false);
  });

  it('keys do not wait for each other', async () => {
    const { waiting, save } = core();
    const saves = createSerialSaves<number, string>({ save });
    saves.save('a', 1);
    saves.save('b', 2);
    await settle();
    expect(waiting.map((call) => call.key)).toEqual(['a', 'b']);
  });

  it('a failed save is reported and the next one still goes', async () => {
    const { waiting, save } = core();
    const failures: unknown[] = [];
    const shown: string[] = [];
    const saves = createSerialSaves<number, string>({
      save,
      saved: (_, reply) => shown.push(reply),
      failed: (_, error) => failures.push(error),
    });
    saves.save('scene', 1);
    await settle();
    saves.save('scene', 2);
    waiting[0].fail('disk full');
    await settle();
    waiting[1].answer('after 2');
    await saves.idle('scene');
    expect(failures).toEqual(['disk full']);
    expect(shown).toEqual(['after 2']);
  });
});
