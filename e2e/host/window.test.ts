// The real window, driven through WebKitWebDriver under Xvfb: the page as the
// host serves it, the bridge, the permission table, the keyring, the store
// files, link interception and the window's life.
//
// The system's default handler for web, mail and phone addresses is a
// recording script here: a desktop file in the test's own XDG folders makes it
// the default application, so what the opener hands to the system lands in a
// file the tests read, without any browser.

import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import { createServer as createNetServer, type AddressInfo } from 'node:net'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import nacl from 'tweetnacl'
import { APP, eventually, openApp, Profile, ROOT, sleep } from '../lib/app'
import { alive, childrenOf, PageError, type WebDriver } from '../lib/webdriver'

const OUT = join(ROOT, 'e2e/out')
const IDENTIFIER = 'org.vorn.messenger'
const run = promisify(execFile)

const missing = !existsSync(APP)
if (missing) console.warn(`e2e/host: skipped: ${APP.slice(ROOT.length + 1)} not built; run make build`)

/** An HTTP server on loopback that counts what reaches it. */
class Listener {
  requests = 0
  upgrades = 0
  private readonly server: Server = createServer((_request, response) => {
    this.requests++
    response.end('reached')
  })

  constructor() {
    this.server.on('upgrade', (_request, socket) => {
      this.upgrades++
      socket.destroy()
    })
  }

  async start(): Promise<string> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
    return `127.0.0.1:${(this.server.address() as AddressInfo).port}`
  }

  stop(): Promise<void> {
    this.server.closeAllConnections()
    return new Promise((resolve) => this.server.close(() => resolve()))
  }
}

async function rejection(promise: Promise<unknown>): Promise<string> {
  try {
    await promise
  } catch (error) {
    if (error instanceof PageError) return error.message
    throw error
  }
  throw new Error('expected the call to be refused')
}

/** The mapped X window titled `title` (GTK also names an unmapped leader
 *  window after the title): its id and inner size. */
async function xWindow(title: string): Promise<{ id: string; width: number; height: number; x: number; y: number }> {
  const { stdout: tree } = await run('xwininfo', ['-root', '-tree'])
  const named = [...tree.matchAll(/(0x[0-9a-f]+) "([^"]*)"/g)].filter((match) => match[2] === title)
  for (const [, id] of named) {
    const { stdout } = await run('xwininfo', ['-id', id!])
    if (!stdout.includes('Map State: IsViewable')) continue
    const number = (label: string) => Number(new RegExp(`${label}: +(-?\\d+)`).exec(stdout)?.[1])
    return {
      id: id!,
      width: number('Width'),
      height: number('Height'),
      x: number('Absolute upper-left X'),
      y: number('Absolute upper-left Y'),
    }
  }
  throw new Error(`no mapped window titled ${title}:\n${tree}`)
}

describe.skipIf(missing)('the app window', () => {
  const listener = new Listener()
  let profile: Profile
  let driver: WebDriver
  let listening = ''

  beforeAll(async () => {
    profile = new Profile()
    listening = await listener.start()
    driver = await openApp(profile)
  })

  afterAll(async () => {
    await driver?.quit()
    await listener.stop()
    await profile?.remove()
  })

  it('is the window "Vorn Messenger" with an inner size of 800 by 600', async () => {
    expect(await driver.title()).toBe('Vorn')
    expect(await driver.url()).toBe('vorn://localhost/')
    expect(await driver.run('return [window.innerWidth, window.innerHeight]')).toEqual([800, 600])
    const window = await xWindow('Vorn Messenger')
    expect([window.width, window.height]).toEqual([800, 600])
    const { stdout } = await run('xprop', ['-id', window.id, '_NET_WM_NAME', 'WM_CLASS'])
    expect(stdout).toContain('"Vorn Messenger"')

    // The screen as Xvfb holds it, cut to the window; taken again until the
    // page's first frames (text, logo) have reached the screen.
    mkdirSync(OUT, { recursive: true })
    const picture = join(OUT, 'window.png')
    const crop = `${window.width}x${window.height}+${window.x}+${window.y}`
    const colours = await eventually(
      async () => {
        await run('import', ['-window', 'root', '-crop', crop, '+repage', picture])
        return Number((await run('identify', ['-format', '%k', picture])).stdout)
      },
      (count) => count > 50,
      'the page to appear on the screen',
    )
    expect(colours).toBeGreaterThan(50)
  })

  it('serves the entry page for a path that names no file', async () => {
    await driver.navigate('vorn://localhost/settings')
    expect(await driver.url()).toBe('vorn://localhost/settings')
    expect(await driver.title()).toBe('Vorn')
    expect(await driver.run("return document.getElementById('app') !== null && typeof window.__VORN_HOST__.invoke")).toBe('function')
    expect(driver.output).toContain('/settings not found, serving index.html instead')
    await driver.navigate('vorn://localhost/')
  })

  it('serves its pages under the content security policy: no fetch, WebSocket or media load reaches a server', async () => {
    const fetched = await driver.run<string>(
      `try { await fetch('http://' + args[0] + '/'); return 'fetched' } catch (error) { return 'blocked: ' + error }`,
      listening,
    )
    expect(fetched).toMatch(/^blocked/)
    await driver.run(
      `const socket = (() => { try { return new WebSocket('ws://' + args[0] + '/') } catch { return null } })();
       if (socket) await new Promise((resolve) => { socket.onclose = resolve; socket.onerror = resolve; });
       const loads = ['audio', 'video'].map((tag) => new Promise((resolve) => {
         const element = document.createElement(tag);
         element.onerror = resolve;
         element.src = 'http://' + args[0] + '/' + tag;
         element.load();
         setTimeout(resolve, 3000);
       }));
       await Promise.all(loads);`,
      listening,
    )
    // Media loads run in the media pipeline: give a stray request time to land.
    await sleep(1000)
    expect([listener.requests, listener.upgrades]).toEqual([0, 0])
    expect(await driver.run('try { return eval("1 + 1") } catch { return "no eval" }')).toBe('no eval')
  })

  it('gives no bridge to a document that is not the entry page, and keeps it under the policy', async () => {
    await driver.navigate('vorn://localhost/favicon.svg')
    try {
      expect(await driver.url()).toBe('vorn://localhost/favicon.svg')
      expect(
        await driver.run('return [typeof window.__VORN_HOST__, (() => { try { return eval("1 + 1") } catch { return "no eval" } })()]'),
      ).toEqual(['undefined', 'no eval'])
    } finally {
      await driver.navigate('vorn://localhost/')
      await eventually(
        () => driver.run<boolean>("return typeof window.__VORN_HOST__?.invoke === 'function'"),
        (ready) => ready,
        'the entry page again',
      )
    }
  })

  it('keeps the bridge token out of reach of a toJSON the page planted', async () => {
    const seen = await driver.run<{ leaked: string[]; answer: unknown }>(
      `const leaked = [];
       Object.defineProperty(Object.prototype, 'toJSON', {
         configurable: true,
         value: function () { for (const value of Object.values(this)) if (typeof value === 'string' && /^[0-9a-f]{64}$/.test(value)) leaked.push(value); return this },
       });
       try {
         const answer = await window.__VORN_HOST__.invoke('store:get_store', { path: 'e2e-tojson.json' });
         return { leaked, answer };
       } finally { delete Object.prototype.toJSON }`,
    )
    expect(seen).toEqual({ leaked: [], answer: null })
  })

  it('runs relay commands against the configured relay origins only, refusing others before connecting', async () => {
    let connections = 0
    const relay = createNetServer((socket) => {
      connections++
      socket.end('{"type":"balanceResponse","data":{"address":"a","balance":7}}')
    })
    await new Promise<void>((resolve) => relay.listen(0, '127.0.0.1', resolve))
    const port = (relay.address() as AddressInfo).port
    try {
      const query = { host: '127.0.0.1', port, address: 'a' }
      expect(await rejection(driver.invoke('query_balance', query))).toBe(
        `Not allowed to connect to "127.0.0.1" port ${port}: it is not one of the configured relay origins`,
      )
      for (const command of ['push_envelope', 'poll_envelopes', 'send_coins', 'request_faucet']) {
        expect(await rejection(driver.invoke(command, { ...query, envelope: {}, identityPublicKey: 'k', signature: 's', timestamp: 1, transaction: {}, amount: 1 }))).toMatch(/^Not allowed to connect to /)
      }
      expect(connections).toBe(0)
      // What the settings view does when the user saves the list.
      expect(await driver.invoke('relays:set_origins', { origins: [`127.0.0.1:${port}`] })).toBeNull()
      expect(await driver.invoke('query_balance', query)).toBe(7)
      expect(connections).toBe(1)
      expect(JSON.parse(readFileSync(join(profile.data, IDENTIFIER, 'relay-origins.json'), 'utf8'))).toEqual([`127.0.0.1:${port}`])
    } finally {
      await driver.invoke('relays:set_origins', { origins: [] })
      relay.close()
    }
  })

  it('gives its pages a secure context: Web Crypto, random UUIDs and clipboard writing', async () => {
    const context = await driver.run(
      'return [isSecureContext, typeof crypto.subtle.digest, /^[0-9a-f-]{36}$/.test(crypto.randomUUID())]',
    )
    expect(context).toEqual([true, 'function', true])
    await driver.run(
      `const button = document.createElement('button');
       button.id = 'copy';
       button.textContent = 'copy';
       button.style.cssText = 'position:fixed;top:0;left:0;z-index:99999';
       button.onclick = () => navigator.clipboard.writeText('clé').then(
         () => { button.dataset.copied = 'yes' },
         (error) => { button.dataset.copied = String(error) });
       document.body.appendChild(button);`,
    )
    await driver.click(await driver.find('#copy'))
    const copied = await eventually(
      () => driver.run<string | null>("return document.getElementById('copy').dataset.copied ?? null"),
      (value) => value !== null,
      'the clipboard write',
    )
    expect(copied).toBe('yes')
    await driver.run("document.getElementById('copy').remove()")
  })

  it.each([
    ['process:exit', {}, 'Command process:exit not allowed by the permission table'],
    ['updater:frobnicate', {}, 'Command updater:frobnicate not allowed by the permission table'],
    ['PUSH_ENVELOPE', {}, 'Command PUSH_ENVELOPE not found'],
    [
      'opener:open_url',
      { url: 'file:///etc/passwd' },
      'Not allowed to open url: only http, https, mailto and tel addresses may be opened',
    ],
    [
      'store:load',
      { path: '../escape.json' },
      'Invalid store name "../escape.json": a store is named by a plain file name (no folders, no "..")',
    ],
    ['store:get', { key: 'k' }, 'invalid args `rid` for command `store:get`: command store:get missing required key rid'],
  ])('refuses %s with a clear text', async (command, args, text) => {
    expect(await rejection(driver.invoke(command, args))).toBe(text)
  })

  it('refuses calls that did not come through the bridge', async () => {
    const post = (message: string) =>
      driver.run('return await window.webkit.messageHandlers.vornHost.postMessage(args[0])', message)
    expect(await rejection(post(JSON.stringify({ cmd: 'keychain:get', args: { key: 'vorn_keys' } })))).toBe(
      "Host call refused: only the app's own page may call the host",
    )
    expect(await rejection(post('{not json'))).toMatch(/^Invalid host call/)
    expect(await rejection(driver.run('return await window.webkit.messageHandlers.vornHost.postMessage(42)'))).toMatch(
      /^Invalid host call/,
    )
    expect(await rejection(driver.run("return await window.__VORN_HOST__.invoke('store:load', ['x.json'])"))).toBe(
      'Invalid host call: the arguments of store:load must be a JSON object',
    )
  })

  it('gives the bridge to the main frame only', async () => {
    const frame = await driver.run<{ bridge: string; refusal: string }>(
      `const frame = document.createElement('iframe');
       frame.src = 'vorn://localhost/frame';
       await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
       const child = frame.contentWindow;
       const bridge = typeof child.__VORN_HOST__;
       let refusal = 'answered';
       try {
         await child.webkit.messageHandlers.vornHost.postMessage(JSON.stringify({ cmd: 'keychain:get', args: { key: 'k' } }));
       } catch (error) { refusal = error.message }
       frame.remove();
       return { bridge, refusal };`,
    )
    expect(frame).toEqual({ bridge: 'undefined', refusal: "Host call refused: only the app's own page may call the host" })
  })

  it('keeps a secret in the keyring: set, get, delete', async () => {
    const key = `vorn-e2e-${process.pid}`
    expect(await driver.invoke('keychain:get', { key })).toBeNull()
    expect(await driver.invoke('keychain:set', { key, value: '{"identitySecretKey":"sécret"}' })).toBeNull()
    expect(await driver.invoke('keychain:get', { key })).toBe('{"identitySecretKey":"sécret"}')
    expect(await driver.invoke('keychain:delete', { key })).toBeNull()
    expect(await driver.invoke('keychain:get', { key })).toBeNull()
  })

  it('writes store files into the data folder, and nowhere else', async () => {
    const rid = await driver.invoke<number>('store:load', { path: 'e2e.json' })
    expect(await driver.invoke('store:set', { rid, key: 'vorn_keys', value: 'legacy' })).toBeNull()
    const file = join(profile.data, IDENTIFIER, 'e2e.json')
    expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({ vorn_keys: 'legacy' })
    expect(await driver.invoke('store:delete', { rid, key: 'vorn_keys' })).toBe(true)
    expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({})
    expect(existsSync(join(profile.data, 'escape.json'))).toBe(false)
  })

  it('reveals a file by opening its folder when no file manager answers', async () => {
    const folder = join(profile.data, IDENTIFIER)
    const before = profile.openedUrls().length
    expect(await driver.invoke('opener:reveal_item_in_dir', { path: join(folder, 'e2e.json') })).toBeNull()
    const opened = await eventually(() => profile.openedUrls().slice(before), (urls) => urls.length > 0, 'the folder')
    // GIO hands a local folder to the application as a path.
    expect(opened.map((url) => url.replace(/^file:\/\//, ''))).toEqual([folder])
    expect(await rejection(driver.invoke('opener:reveal_item_in_dir', { path: join(folder, 'absent') }))).toMatch(
      /^Cannot reveal .*absent: no such file or folder$/,
    )
  })

  it('hands "_blank" links to the system handler and leaves other links alone', async () => {
    await driver.run(
      `const box = document.createElement('div');
       box.style.cssText = 'position:fixed;top:0;left:0;z-index:99999;background:#fff;display:flex;gap:8px';
       box.innerHTML = '<a id="blank" target="_blank">blank</a><a id="plain">plain</a><a id="ftp" target="_blank">ftp</a>';
       box.querySelector('#blank').href = 'https://' + args[0] + '/blank';
       box.querySelector('#plain').href = 'http://' + args[0] + '/plain';
       box.querySelector('#ftp').href = 'ftp://' + args[0] + '/ftp';
       document.body.appendChild(box);`,
      listening,
    )
    const earlier = profile.openedUrls().length
    const opened = () => profile.openedUrls().slice(earlier)
    await driver.click(await driver.find('#blank'))
    await eventually(opened, (urls) => urls.length > 0, 'the recorded address')
    expect(opened()).toEqual([`https://${listening}/blank`])
    expect(await driver.url()).toBe('vorn://localhost/')

    await driver.click(await driver.find('#plain'))
    await driver.click(await driver.find('#ftp'))
    await sleep(1000)
    expect(opened()).toEqual([`https://${listening}/blank`])
    expect(await driver.url()).toBe('vorn://localhost/')
    expect(listener.requests).toBe(0)
    expect(driver.output).toContain(`blocked navigation away from the app to http://${listening}/plain`)

    // A new window the page asks for (in a click, as pop-ups need) opens in
    // the system's application instead, for the opener's schemes only.
    await driver.run(
      `for (const [id, url] of [['popup-ftp', 'ftp://' + args[0] + '/'], ['popup-mail', 'mailto:someone@example.com']]) {
         const button = document.createElement('button');
         button.id = id;
         button.textContent = id;
         button.style.cssText = 'position:fixed;left:0;z-index:99999;top:' + (id === 'popup-ftp' ? 40 : 80) + 'px';
         button.onclick = () => window.open(url);
         document.body.appendChild(button);
       }`,
      listening,
    )
    await driver.click(await driver.find('#popup-ftp'))
    await driver.click(await driver.find('#popup-mail'))
    await eventually(opened, (urls) => urls.length > 1, 'the mailto address')
    await sleep(500)
    expect(opened()).toEqual([`https://${listening}/blank`, 'mailto:someone@example.com'])
  })

  it('intercepts exactly the clicks that ask for a new window on an external address', async () => {
    // [name, link target, href, click options, whether a page handler cancels the click, opened?]
    const cases: [string, string, string, MouseEventInit, boolean, boolean][] = [
      ['ctrl', '', 'https://127.0.0.1:9/ctrl', { ctrlKey: true }, false, true],
      ['shift', '', 'https://127.0.0.1:9/shift', { shiftKey: true }, false, true],
      ['tel', '_blank', 'tel:+33123456789', {}, false, true],
      ['plain', '', 'https://127.0.0.1:9/plain', {}, false, false],
      ['meta', '_blank', 'https://127.0.0.1:9/meta', { metaKey: true }, false, false],
      ['alt', '_blank', 'https://127.0.0.1:9/alt', { altKey: true }, false, false],
      ['middle', '_blank', 'https://127.0.0.1:9/middle', { button: 1 }, false, false],
      ['handled', '_blank', 'https://127.0.0.1:9/handled', {}, true, false],
      ['file', '_blank', 'file:///etc/passwd', {}, false, false],
      ['own', '_blank', 'vorn://localhost/own', {}, false, false],
    ]
    const earlier = profile.openedUrls().length
    await driver.run(
      `for (const [name, target, href, init, handled] of args[0]) {
         const link = document.createElement('a');
         link.href = href;
         link.target = target;
         link.innerHTML = '<span>' + name + '</span>';
         if (handled) link.addEventListener('click', (event) => event.preventDefault());
         document.body.appendChild(link);
         link.firstChild.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...init }));
         link.remove();
       }`,
      cases,
    )
    const expected = cases.filter((row) => row[5]).map((row) => row[2])
    await eventually(() => profile.openedUrls().slice(earlier), (urls) => urls.length >= expected.length, 'the intercepted links')
    await sleep(500)
    expect(profile.openedUrls().slice(earlier).sort()).toEqual(expected.sort())
    expect(await driver.url()).toBe('vorn://localhost/')
  })
})

describe.skipIf(missing)('the app across runs', () => {
  let profile: Profile
  beforeAll(() => {
    profile = new Profile()
  })
  afterAll(() => profile?.remove())

  it('keeps localStorage across restarts, and ends when its window closes', async () => {
    const first = await openApp(profile)
    try {
      await first.run("localStorage.setItem('vorn_e2e', 'kept')")
    } finally {
      await first.quit()
    }

    const second = await openApp(profile)
    try {
      expect(await second.run("return localStorage.getItem('vorn_e2e')")).toBe('kept')
      const [app] = second.launched()
      expect(app).toBeGreaterThan(0)
      await second.closeWindow()
      await eventually(() => alive(app!), (running) => !running, 'the app to exit')
    } finally {
      await second.quit()
    }
  })

  it('runs once per profile: a second start says so and leaves the first alone', async () => {
    const first = await openApp(profile)
    try {
      await first.run("localStorage.setItem('vorn_e2e', 'first')")
      const started = Date.now()
      const second = await run(APP, [], { env: profile.env, timeout: 20_000 }).then(
        () => ({ code: 0, stderr: '' }),
        (error: { code?: number; stderr?: string }) => ({ code: error.code, stderr: error.stderr ?? '' }),
      )
      expect(second.code).toBe(3)
      expect(second.stderr).toContain('Vorn est déjà ouvert avec ce profil : utilisez la fenêtre déjà ouverte.')
      expect(Date.now() - started).toBeLessThan(10_000)
      expect(await first.run("return localStorage.getItem('vorn_e2e')")).toBe('first')
    } finally {
      await first.quit()
    }
    // Once the first has ended, the profile opens again.
    const again = await openApp(profile)
    await again.quit()
  })
})

describe.skipIf(missing)('process:restart', () => {
  let profile: Profile
  beforeAll(() => {
    profile = new Profile()
  })
  afterAll(() => profile?.remove())

  it('starts the same program afresh, with the same arguments and a new window', async () => {
    const driver = await openApp(profile)
    const [app] = driver.launched()
    try {
      // The web view's helper processes belong to one run of the program:
      // new ones mean a new run, in the same process (exec keeps the pid).
      const helpers = childrenOf(app!)
      expect(helpers.length).toBeGreaterThan(0)
      // The call never answers: the program that received it is gone.
      void driver
        .run("localStorage.setItem('vorn_e2e', 'written just before'); window.__VORN_HOST__.invoke('process:restart', {})")
        .catch(() => undefined)
      // A start-up takes seconds on a busy machine: these waits allow 30 s.
      await eventually(
        () => childrenOf(app!).filter((pid) => !helpers.includes(pid) && alive(pid)),
        (fresh) => fresh.length > 0,
        'the web view of the restarted program',
        300,
      )
      // The previous run's helpers end once they see it gone, not at once.
      await eventually(() => helpers.filter(alive), (left) => left.length === 0, "the previous run's helpers to end", 300)
      const window = await eventually(() => xWindow('Vorn Messenger').catch(() => undefined), Boolean, 'its window', 300)
      expect([window!.width, window!.height]).toEqual([800, 600])
      expect(readFileSync(`/proc/${app}/cmdline`, 'utf8').split('\0')).toEqual([APP, '--automation', ''])
    } finally {
      await driver.quit()
      if (app !== undefined && alive(app)) process.kill(app, 'SIGTERM')
    }
    const again = await openApp(profile)
    try {
      expect(await again.run("return localStorage.getItem('vorn_e2e')")).toBe('written just before')
    } finally {
      await again.quit()
    }
  })
})

/** A key record as an earlier installation wrote it, from fresh key pairs. */
function keyRecord(): string {
  const b64url = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64url')
  const identity = nacl.sign.keyPair()
  const encryption = nacl.box.keyPair()
  return JSON.stringify({
    encryptionPublicKey: b64url(encryption.publicKey),
    encryptionSecretKey: b64url(encryption.secretKey),
    identityPublicKey: b64url(identity.publicKey),
    identitySecretKey: b64url(identity.secretKey),
  })
}

describe.skipIf(missing)('the app at start-up', () => {
  it('moves the key record an earlier installation left in vorn-secrets.json into the keychain, and signs the user in', async () => {
    const profile = new Profile()
    const record = keyRecord()
    const folder = join(profile.data, IDENTIFIER)
    mkdirSync(folder, { recursive: true })
    const legacy = join(folder, 'vorn-secrets.json')
    writeFileSync(legacy, JSON.stringify({ vorn_keys: record }))
    const driver = await openApp(profile)
    try {
      const avatar = await eventually(
        () => driver.run<string | null>("return document.querySelector('.identity-avatar')?.textContent ?? null"),
        (text) => text !== null,
        'the signed-in view',
      )
      expect(avatar).toBe((JSON.parse(record) as { identityPublicKey: string }).identityPublicKey.slice(0, 2).toUpperCase())
      // Moved: into the keychain, and the plain file gone once it held it.
      expect(existsSync(legacy)).toBe(false)
      expect(await driver.run('return window.__VORN_HOST__.invoke("keychain:get", { key: "vorn_keys" })')).toBe(record)
    } finally {
      await driver.invoke('keychain:delete', { key: 'vorn_keys' }).catch(() => undefined)
      await driver.quit()
      await profile.remove()
    }
  })
})
