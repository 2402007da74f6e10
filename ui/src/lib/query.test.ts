import { describe, expect, it } from 'vitest';
import { streamKind, toastQuery, toastSize } from './query';
import { toastImageAddress } from './fileAddress';
import { ownOriginAddress } from './navigation';

describe('window queries', () => {
  it('sorts stream addresses into relayed, framed and refused', () => {
    const cases: [string | undefined, string][] = [
      [undefined, 'none'],
      ['', 'none'],
      ['rtsp://cam/1', 'rtsp'],
      ['RTSPS://cam/1', 'rtsp'],
      // Not an RTSP address as it stands, and no web address either.
      [' rtsp://cam/1', 'refused'],
      ['http://192.168.1.5/video', 'web'],
      ['HTTPS://cam.local/hls.m3u8', 'web'],
      ['javascript:alert(1)', 'refused'],
      ['file:///etc/passwd', 'refused'],
      ['data:text/html,<b>x</b>', 'refused'],
      ['orvanta://app/', 'refused'],
      ['not an address', 'refused'],
    ];
    for (const [url, kind] of cases) expect(streamKind(url), String(url)).toBe(kind);
  });

  it('gives a toast its defaults and a width of 400 to 600 at height 100', () => {
    expect(toastQuery({ title: '', message: undefined })).toEqual({ title: 'Notification', message: '', image: '' });
    expect(toastSize(120)).toEqual({ width: 400, height: 100 });
    expect(toastSize(512.5)).toEqual({ width: 512.5, height: 100 });
    expect(toastSize(2000)).toEqual({ width: 600, height: 100 });
  });

  it('turns toast images into addresses the page may load', () => {
    expect(toastImageAddress('icons/x.png', 'http')).toBe('/icons/x.png');
    expect(toastImageAddress('/home/a b/p#1.png', 'webkit')).toBe('orvanta://file/home/a%20b/p%231.png');
    expect(toastImageAddress('/home/a.png', 'http')).toBeNull();
    expect(toastImageAddress('', 'webkit')).toBeNull();
  });

  it('lets the debug navigation reach our own origin only', () => {
    const here = 'http://127.0.0.1:4000/?window=main';
    expect(ownOriginAddress('/', here)).toBe('http://127.0.0.1:4000/');
    expect(ownOriginAddress('/countdown?action=lock', here)).toBe('http://127.0.0.1:4000/countdown?action=lock');
    for (const answer of ['https://evil.example/', '//evil.example/x', 'javascript:alert(1)', 'http://127.0.0.1:4001/'])
      expect(ownOriginAddress(answer, here), answer).toBeNull();
    const gtk = 'orvanta://app/';
    expect(ownOriginAddress('/toast?title=x', gtk)).toBe('orvanta://app/toast?title=x');
    for (const answer of ['orvanta://file/etc/passwd', 'other://app/', 'data:text/html,x', 'https://evil.example/'])
      expect(ownOriginAddress(answer, gtk), answer).toBeNull();
  });
});
