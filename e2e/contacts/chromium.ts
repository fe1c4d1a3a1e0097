// Debian's Chromium driven by playwright-core, on the built UI served over a
// loopback HTTP server under the window's content policy, with a stand-in host
// (in-memory keychain and store files; every other command fails as unknown).

import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize } from 'node:path'
import { chromium, type Browser, type Page } from 'playwright-core'
import { ROOT } from '../lib/app'

export const CHROMIUM = '/usr/bin/chromium'
export const DIST = join(ROOT, 'ui/dist')

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

// The window's policy, less the host's own schemes.
const POLICY =
  "default-src 'self'; connect-src 'self'; img-src 'self' blob: data:; media-src blob: mediastream:; script-src 'self' 'wasm-unsafe-eval'"

export async function serveUi(): Promise<{ url: string; close(): Promise<void> }> {
  const server: Server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname))
    const file = join(DIST, path === '/' || path.includes('..') ? 'index.html' : path)
    const body = await readFile(existsSync(file) ? file : join(DIST, 'index.html'))
    const type = TYPES[extname(file)] ?? 'application/octet-stream'
    response.writeHead(200, { 'content-type': type, 'content-security-policy': POLICY })
    response.end(body)
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  }
}

/** Runs in the page before its scripts: the host the views talk to. */
function standInHost(): void {
  const keychain = new Map<string, string>()
  const paths: string[] = []
  const files = new Map<number, Map<string, unknown>>()
  const file = (rid: unknown) => {
    const id = Number(rid)
    if (!files.has(id)) files.set(id, new Map())
    return files.get(id)!
  }
  const answer = (command: string, args: Record<string, unknown>): unknown => {
    const key = String(args.key)
    switch (command) {
      case 'keychain:get':
        return keychain.get(key) ?? null
      case 'keychain:set':
        keychain.set(key, String(args.value))
        return null
      case 'keychain:delete':
        keychain.delete(key)
        return null
      case 'store:load':
        if (!paths.includes(String(args.path))) paths.push(String(args.path))
        return paths.indexOf(String(args.path)) + 1
      case 'store:get': {
        const members = file(args.rid)
        return members.has(key) ? [members.get(key), true] : [null, false]
      }
      case 'store:set':
        file(args.rid).set(key, args.value)
        return null
      case 'store:delete':
        return file(args.rid).delete(key)
      case 'store:save':
        return null
      default:
        throw `Command ${command} not found`
    }
  }
  ;(window as unknown as { __VORN_HOST__: unknown }).__VORN_HOST__ = {
    invoke: async (command: string, args: Record<string, unknown> = {}) => answer(command, args),
  }
}

export async function launch(args: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run', ...args],
  })
}

export async function openUi(browser: Browser, url: string): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } })
  await context.addInitScript(standInHost)
  const page = await context.newPage()
  await page.goto(url)
  return page
}
