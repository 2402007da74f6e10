import { describe, expect, it } from 'vitest';
import { contentPolicy, fontServiceOrigin } from './contentPolicy';

describe('content policy', () => {
  it.each([
    ['https://fonts.bunny.net', "style-src 'self' 'unsafe-inline' https://fonts.bunny.net; font-src 'self' data: https://fonts.bunny.net"],
    ['http://127.0.0.1:8123/fonts/', "style-src 'self' 'unsafe-inline' http://127.0.0.1:8123; font-src 'self' data: http://127.0.0.1:8123"],
    ['', "style-src 'self' 'unsafe-inline'; font-src 'self' data:"],
    ['not an address', "style-src 'self' 'unsafe-inline'; font-src 'self' data:"],
    ['javascript:alert(1)', "style-src 'self' 'unsafe-inline'; font-src 'self' data:"],
  ])('font service %j', (service, policy) => {
    expect(contentPolicy(service)).toBe(policy);
  });

  it('names the service by its origin only', () => {
    expect(fontServiceOrigin('https://fonts.example.org:8443/a/b?x=1')).toBe('https://fonts.example.org:8443');
  });
});
