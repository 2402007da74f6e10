// Runs the real program in its headless shell, in private folders, and a
// headless Chromium against its bridge. Never downloads a browser: it uses
// the system's Chromium (CHROMIUM, default /usr/bin/chromium).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { access, chmod, constants, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const chromiumArguments = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function sleep(milliseconds) {
  return new Promise((resolve) => setTimeout(resolve, milliseconds));
}

// Polls `probe` until it returns something other than undefined/false. A
// probe's error is retried, unless it is marked fatal.
export async function waitFor(what, probe, { timeout = 15000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (error) {
      if (error?.fatal) throw error;
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`Timed out waiting for ${what}${lastError ? `: ${lastError.message ?? lastError}` : ''}`);
    }
    await sleep(interval);
  }
}

// A temporary root with its own HOME, XDG folders and working folder.
export async function makeSandbox() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'odb-e2e-'));
  const folders = {};
  for (const name of ['home', 'config', 'data', 'cache', 'state', 'runtime', 'work', 'browser']) {
    folders[name] = path.join(root, name);
    await mkdir(folders[name], { recursive: true });
  }
  await chmod(folders.runtime, 0o700);
  const env = { ...process.env };
  // Nothing of the user's session reaches the program.
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[name];
  Object.assign(env, {
    HOME: folders.home,
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_CACHE_HOME: folders.cache,
    XDG_STATE_HOME: folders.state,
    XDG_RUNTIME_DIR: folders.runtime,
  });
  return { root, folders, env, remove: () => rm(root, { recursive: true, force: true }) };
}

// Starts `binary --headless --bridge-file FILE` and waits for the bridge file
// ({"url", "token"}). The returned handle keeps the program's output.
export async function startProgram(binary, sandbox, { timeout = 30000 } = {}) {
  const bridgeFile = path.join(sandbox.root, 'bridge.json');
  const child = spawn(binary, ['--headless', '--bridge-file', bridgeFile], {
    cwd: sandbox.folders.work,
    env: sandbox.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-200000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exitStatus;
  const exited = new Promise((resolve) => {
    child.on('error', (error) => {
      exitStatus = { code: null, signal: null, error };
      resolve(exitStatus);
    });
    child.on('exit', (code, signal) => {
      exitStatus = { code, signal };
      resolve(exitStatus);
    });
  });

  const program = {
    child,
    exited,
    get output() {
      return output;
    },
    get running() {
      return exitStatus === undefined;
    },
    // Waits for the exit; undefined when it has not ended in time.
    async waitForExit(milliseconds) {
      let timer;
      const timeout = new Promise((resolve) => (timer = setTimeout(resolve, milliseconds, undefined)));
      try {
        return await Promise.race([exited, timeout]);
      } finally {
        clearTimeout(timer);
      }
    },
    // Ends the program if it still runs: SIGTERM, then SIGKILL.
    async stop() {
      if (!program.running) return;
      child.kill('SIGTERM');
      if (await program.waitForExit(5000)) return;
      child.kill('SIGKILL');
      await exited;
    },
  };

  try {
    const bridge = await waitFor(
      'the bridge file',
      async () => {
        if (!program.running) {
          const status = exitStatus.error ? exitStatus.error.message : `code ${exitStatus.code}, signal ${exitStatus.signal}`;
          throw Object.assign(new Error(`the program ended before its bridge was ready (${status})`), { fatal: true });
        }
        const text = await readFile(bridgeFile, 'utf8').catch(() => '');
        if (!text) return undefined;
        const { url, token } = JSON.parse(text);
        return url && token ? { url, token } : undefined;
      },
      { timeout },
    ).catch((error) => {
      throw new Error(`${error.message}\n--- program output ---\n${output}`);
    });
    program.url = bridge.url;
    program.token = bridge.token;
  } catch (error) {
    await program.stop();
    throw error;
  }

  // A call of the bridge's HTTP interface, as a script would make it.
  program.request = async (method, route, body) => {
    const response = await fetch(program.url + route, {
      method,
      headers: { Authorization: `Bearer ${program.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let value = text;
    try {
      value = text === '' ? null : JSON.parse(text);
    } catch {
      // plain text reply
    }
    return { status: response.status, body: value };
  };
  return program;
}

// A headless Chromium with a fresh profile in the sandbox; the page's console
// lines are kept for failure reports.
export async function openBrowser(sandbox, { browserArguments = [] } = {}) {
  const context = await chromium.launchPersistentContext(sandbox.folders.browser, {
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumArguments, ...browserArguments],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  return { context, page, consoleLines, close: () => context.close() };
}

// The program (ODB_BINARY) in a fresh sandbox with a browser beside it.
// `prepare(sandbox)` may write files before the program starts;
// `browserArguments` are added to Chromium's.
export async function launch({ prepare, browserArguments } = {}) {
  const binary = process.env.ODB_BINARY;
  assert.ok(binary, 'Set ODB_BINARY to the path of orvanta-desk-bridge');
  await access(binary, constants.X_OK);
  await access(chromiumPath, constants.X_OK);
  const run = { sandbox: await makeSandbox() };
  run.close = async () => {
    await run.browser?.close().catch(() => {});
    await run.program?.stop();
    await run.sandbox.remove();
  };
  try {
    await prepare?.(run.sandbox);
    run.program = await startProgram(binary, run.sandbox);
    run.browser = await openBrowser(run.sandbox, { browserArguments });
  } catch (error) {
    await run.close();
    throw error;
  }
  // The address of `route` as the window `label` loads it.
  run.pageAddress = (route, label) => {
    const separator = route.includes('?') ? '&' : '?';
    return `${run.program.url}${route}${separator}window=${label}&token=${encodeURIComponent(run.program.token)}`;
  };
  return run;
}

// One launch for a whole test file: started before its first test, ended
// after its last. Its `step` adds the page's console and the program's
// output to a failure.
export function useProgram(options) {
  const run = {
    async step(name, body) {
      try {
        return await body();
      } catch (error) {
        error.message += `\n--- step: ${name}\n--- page console ---\n${run.browser?.consoleLines.join('\n')}\n--- program output ---\n${run.program?.output}`;
        throw error;
      }
    },
  };
  before(async () => {
    const launched = await launch(options);
    const { step } = run;
    Object.assign(run, launched, { step });
  });
  after(async () => {
    await run.close?.();
  });
  return run;
}
