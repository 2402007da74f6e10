import { describe, expect, it } from 'vitest';
import { parseDuration, progressPercent, textsOfAction } from './countdown';
import { countdownQuery } from './query';

describe('countdown', () => {
  it('reads the duration as whole seconds and never as NaN or below zero', () => {
    const cases: [string | undefined, number][] = [
      [undefined, 10],
      ['10', 10],
      ['0', 0],
      ['7.9', 7],
      ['  5', 5],
      ['12abc', 12],
      ['abc', 10],
      ['', 10],
      ['NaN', 10],
      ['-3', 0],
    ];
    for (const [text, expected] of cases) expect(parseDuration(text), String(text)).toBe(expected);
  });

  it('names each action and passes unknown ones back unchanged', () => {
    expect(textsOfAction('restart')).toEqual({ title: 'Restart PC', message: 'Your PC will restart' });
    expect(textsOfAction('maximize').message).toBe('The application will toggle maximize');
    expect(textsOfAction('Shutdown')).toEqual({ title: 'System Action', message: 'Action will execute' });
    expect(textsOfAction('constructor').title).toBe('System Action');
    expect(countdownQuery({})).toEqual({ action: 'shutdown', duration: 10 });
    expect(countdownQuery({ action: 'reboot now', duration: 'x' })).toEqual({ action: 'reboot now', duration: 10 });
  });

  it('fills the bar from the initial count, 10 when that is 0', () => {
    expect(progressPercent(10, 10)).toBe(0);
    expect(progressPercent(5, 10)).toBe(50);
    expect(progressPercent(0, 0)).toBe(100);
  });
});
