// @vitest-environment jsdom
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { h } from 'vue';
import { byTestId, flush, mount, typeInto } from '../test/mount';
import FontPicker from './FontPicker.vue';
import { fontServiceAddress } from '../lib/fonts';

vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule));

// A stand-in for the web-font service on loopback.
let server: Server;
let service = '';
const requests: string[] = [];
beforeAll(async () => {
  server = createServer((request, response) => {
    requests.push(request.url ?? '');
    if (request.url === '/list') {
      response.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      response.end(
        JSON.stringify({
          r: { familyName: 'Roboto', category: 'sans-serif' },
          l: { familyName: 'Lobster', category: 'display' },
          s: { familyName: 'Roboto Slab', category: 'serif' },
        }),
      );
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  service = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

let mounted: Awaited<ReturnType<typeof mount>> | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  requests.length = 0;
  vi.unstubAllEnvs();
});

async function waitFor(probe: () => boolean, limit = 10000) {
  const deadline = Date.now() + limit;
  while (!probe()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((resolve) => setTimeout(resolve, 10));
    await flush(2);
  }
}

function pickerWith(serviceAddress: string, chosen: string[]) {
  return {
    render: () =>
      h(FontPicker, { modelValue: chosen.at(-1) ?? 'Roboto', service: serviceAddress, 'onUpdate:modelValue': (v: string) => chosen.push(v) }),
  };
}

const options = () => [...document.querySelectorAll('[data-testid="font-option"]')].map((o) => o.firstElementChild?.textContent);

describe('font picker', () => {
  it('the service address is empty unless the build names one', () => {
    expect(fontServiceAddress()).toBe('');
    vi.stubEnv('VITE_FONT_SERVICE_URL', 'http://127.0.0.1:9/fonts/');
    expect(fontServiceAddress()).toBe('http://127.0.0.1:9/fonts');
  });

  it('lists the service\'s families, the current one first, and searches them', async () => {
    const chosen: string[] = [];
    mounted = await mount(pickerWith(service, chosen));
    byTestId(document, 'font-picker-open').click();
    await waitFor(() => options().length === 3);
    expect(requests).toContain('/list');
    expect(options()).toEqual(['Roboto', 'Lobster', 'Roboto Slab']);
    typeInto(byTestId(document, 'font-search') as HTMLInputElement, 'serif');
    await flush();
    expect(options()).toEqual(['Roboto', 'Roboto Slab']);
    typeInto(byTestId(document, 'font-search') as HTMLInputElement, 'zzz');
    await flush();
    expect(document.body.textContent).toContain('No fonts matching "zzz"');
    typeInto(byTestId(document, 'font-search') as HTMLInputElement, 'lob');
    await flush();
    (document.querySelector('[data-testid="font-option"]') as HTMLButtonElement).click();
    expect(chosen).toEqual(['Lobster']);
    const sheet = document.querySelector(`link[href^="${service}/css"]`);
    expect(sheet?.getAttribute('href')).toBe(`${service}/css?family=Roboto%3A400%2C500%2C600%2C700`);
  });

  it('without a service it asks nothing and offers the generic and shipped families', async () => {
    mounted = await mount(pickerWith('', []));
    byTestId(document, 'font-picker-open').click();
    await flush();
    expect(options()).toEqual(expect.arrayContaining(['sans-serif', 'serif', 'monospace', 'Inter Variable', 'Cousine']));
    expect(requests).toEqual([]);
  });
});
