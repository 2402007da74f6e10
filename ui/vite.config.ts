/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, loadEnv, type Plugin } from 'vite';
import vue from '@vitejs/plugin-vue';
import { contentPolicy } from './src/lib/contentPolicy';

// The project's one version, as the top-level CMakeLists.txt declares it.
function projectVersion(): string {
  const cmake = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  return /project\([^)]*\bVERSION\s+([0-9][0-9A-Za-z.+-]*)/.exec(cmake)?.[1] ?? '';
}

// The content policy comes first in the head, so it covers every style and
// font the page loads, the inline ones included.
function contentPolicyTag(fontService: string): Plugin {
  return {
    name: 'odb-content-policy',
    transformIndexHtml: () => [
      {
        tag: 'meta',
        attrs: { 'http-equiv': 'Content-Security-Policy', content: contentPolicy(fontService) },
        injectTo: 'head-prepend',
      },
    ],
  };
}

export default defineConfig(({ mode }) => ({
  plugins: [vue(), contentPolicyTag(loadEnv(mode, process.cwd(), 'VITE_').VITE_FONT_SERVICE_URL ?? '')],
  define: {
    __APP_VERSION__: JSON.stringify(projectVersion()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every file is embedded into the program; nothing is fetched from elsewhere.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
  },
}));
