// A small W3C WebDriver client over fetch, for driving the app's window
// through WebKitWebDriver. It starts the driver, opens one session on the
// app's binary and speaks only the commands the tests need.

import { spawn, type ChildProcess } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { createServer, type AddressInfo } from 'node:net'

export interface SessionOptions {
  /** The application binary WebKitWebDriver launches. */
  binary: string
  args?: string[]
  /** Environment of the driver, which the application inherits. */
  env?: NodeJS.ProcessEnv
}

/** A rejected script: the page threw or its promise rejected with this text. */
export class PageError extends Error {}

interface WireError {
  error: string
  message: string
}

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'

/** A port nothing listens on at the moment. */
export async function freePort(): Promise<number> {
  const server = createServer()
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  await new Promise<void>((resolve) => server.close(() => resolve()))
  return port
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

export class WebDriver {
  /** Everything the driver and the application wrote to stdout and stderr. */
  output = ''
  /** Every process seen below the driver: the application and the web view's
   *  helpers. Helpers outlive their parent briefly, re-parented, so they are
   *  remembered while they are still reachable. */
  private readonly seen = new Map<number, string>()

  private constructor(
    private readonly driver: ChildProcess,
    private readonly base: string,
    private sessionId = '',
  ) {
    driver.stdout?.on('data', (chunk: Buffer) => (this.output += chunk.toString()))
    driver.stderr?.on('data', (chunk: Buffer) => (this.output += chunk.toString()))
  }

  /** Starts WebKitWebDriver and a session that launches `options.binary`. */
  static async start(options: SessionOptions): Promise<WebDriver> {
    const port = await freePort()
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: options.env ?? process.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    const client = new WebDriver(driver, `http://127.0.0.1:${port}`)
    try {
      await client.waitUntilReady()
      const created = await client.send<{ sessionId: string }>('POST', '/session', {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary: options.binary, args: options.args ?? [] },
          },
        },
      })
      client.sessionId = created.sessionId
      client.remember()
      return client
    } catch (error) {
      await client.stopDriver()
      throw new Error(`${String(error)}\n--- driver and app output ---\n${client.output}`)
    }
  }

  private async waitUntilReady(): Promise<void> {
    for (let attempt = 0; attempt < 100; attempt++) {
      if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${this.driver.exitCode}`)
      try {
        const response = await fetch(`${this.base}/status`)
        if (response.ok) return
      } catch {
        // not listening yet
      }
      await sleep(100)
    }
    throw new Error('WebKitWebDriver did not start')
  }

  private async send<T>(method: string, path: string, body?: unknown): Promise<T> {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const reply = (await response.json()) as { value: T | WireError }
    if (!response.ok) {
      const error = reply.value as WireError
      // A web view that crashed or hung says little itself: what the driver
      // and the program wrote last tells why.
      const gone = error.error === 'unknown error' || /crash|hang/.test(error.message)
      const tail = gone ? `\n--- driver and app output, last lines ---\n${this.output.slice(-4000)}` : ''
      throw new Error(`WebDriver ${method} ${path}: ${error.error}: ${error.message}${tail}`)
    }
    return reply.value as T
  }

  private session<T>(method: string, path: string, body?: unknown): Promise<T> {
    return this.send<T>(method, `/session/${this.sessionId}${path}`, body)
  }

  /** Runs `body` as an async function in the page and returns its result.
   *  The page's rejection becomes a PageError carrying its message. */
  async run<T>(body: string, ...args: unknown[]): Promise<T> {
    const script = `
      const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      (async (...args) => { ${body} })(...args).then(
        (value) => done({ ok: true, value: value === undefined ? null : value }),
        (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error) }));`
    this.remember()
    const outcome = await this.session<{ ok: boolean; value?: T; error?: string }>(
      'POST',
      '/execute/async',
      { script, args },
    )
    if (!outcome.ok) throw new PageError(outcome.error ?? 'unknown page error')
    return outcome.value as T
  }

  /** Calls a host command from the page, as the user interface does. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    return this.run<T>('return await window.__VORN_HOST__.invoke(args[0], args[1]);', command, args)
  }

  /** How long `run` waits for a page's script before the driver gives up
   *  (30 s unless set). */
  async setScriptTimeout(ms: number): Promise<void> {
    await this.session('POST', '/timeouts', { script: ms })
  }

  title(): Promise<string> {
    return this.session<string>('GET', '/title')
  }

  url(): Promise<string> {
    return this.session<string>('GET', '/url')
  }

  async navigate(url: string): Promise<void> {
    await this.session('POST', '/url', { url })
  }

  async find(css: string): Promise<string> {
    const found = await this.session<Record<string, string>>('POST', '/element', { using: 'css selector', value: css })
    const id = found[ELEMENT_KEY]
    if (id === undefined) throw new Error(`no element id for ${css}`)
    return id
  }

  async click(element: string): Promise<void> {
    await this.session('POST', `/element/${element}/click`, {})
  }

  /** Performs input sources' actions (pointer presses held for a time, key
   *  chords) as the user's devices would, then lets every key and button go. */
  async actions(sources: unknown[]): Promise<void> {
    await this.session('POST', '/actions', { actions: sources })
    await this.session('DELETE', '/actions')
  }

  /** Presses `element` with the mouse's main button for `ms` milliseconds. */
  async hold(element: string, ms: number): Promise<void> {
    await this.actions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: { [ELEMENT_KEY]: element }, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pause', duration: ms },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ])
  }

  /** Types keys with modifiers held: `chord(['\uE008'], '\uE007')` is Shift+Enter. */
  async chord(modifiers: string[], key: string): Promise<void> {
    const down = [...modifiers, key].map((value) => ({ type: 'keyDown', value }))
    const up = [key, ...modifiers.reverse()].map((value) => ({ type: 'keyUp', value }))
    await this.actions([{ type: 'key', id: 'keyboard', actions: [...down, ...up] }])
  }

  /** A PNG of the page's viewport. */
  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.session<string>('GET', '/screenshot'), 'base64')
  }

  /** Types `text` into an element, as the keyboard would. */
  async type(element: string, text: string): Promise<void> {
    // `value` as well, one character an entry: WebKitWebDriver reads that form.
    await this.session('POST', `/element/${element}/value`, { text, value: [...text] })
  }

  /** Closes the window as a user would; the session ends with it. */
  async closeWindow(): Promise<void> {
    this.remember()
    await this.session('DELETE', '/window')
  }

  private remember(): void {
    if (this.driver.pid === undefined) return
    for (const pid of descendantsOf(this.driver.pid)) {
      const started = startTime(pid)
      if (started !== undefined && !this.seen.has(pid)) this.seen.set(pid, started)
    }
  }

  /** Process ids of the programs the driver started (the application). */
  launched(): number[] {
    return this.driver.pid === undefined ? [] : childrenOf(this.driver.pid)
  }

  /** Ends the session (the driver closes the application) and the driver,
   *  and returns once the application and every helper process it started
   *  have ended: until then they may still write into the profile's folders. */
  async quit(): Promise<void> {
    this.remember()
    try {
      if (this.sessionId !== '') await this.session('DELETE', '')
    } catch {
      // the session may be gone already (window closed)
    }
    await this.stopDriver()
    await endAll(this.seen)
  }

  private async stopDriver(): Promise<void> {
    if (this.driver.exitCode !== null || this.driver.signalCode !== null) return
    const exited = new Promise((resolve) => this.driver.once('exit', resolve))
    this.driver.kill('SIGTERM')
    await Promise.race([exited, sleep(5000)])
  }
}

/** Process ids of every process below `pid`. */
export function descendantsOf(pid: number): number[] {
  const found: number[] = []
  const pending = [pid]
  while (pending.length > 0) {
    for (const child of childrenOf(pending.pop()!)) {
      found.push(child)
      pending.push(child)
    }
  }
  return found
}

/** Whether `pid` runs (a zombie has ended). */
export function alive(pid: number): boolean {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'))
  } catch {
    return false
  }
}

/** When `pid` started (clock ticks since boot): with the pid, it names one
 *  process, so a pid that a later process reuses is not mistaken for it. */
export function startTime(pid: number): string | undefined {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]
  } catch {
    return undefined
  }
}

/** Waits up to `graceMs` for the processes `started` names (pid → start
 *  time) to end, then kills what is left of them and waits again. */
export async function endAll(started: ReadonlyMap<number, string>, graceMs = 10_000): Promise<void> {
  const running = () => [...started].filter(([pid, time]) => alive(pid) && startTime(pid) === time).map(([pid]) => pid)
  for (let waited = 0; waited < graceMs && running().length > 0; waited += 50) await sleep(50)
  for (const pid of running()) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {
      // ended meanwhile
    }
  }
  for (let waited = 0; waited < 5_000 && running().length > 0; waited += 50) await sleep(50)
}

/** Process ids of the children of `pid`. */
export function childrenOf(pid: number): number[] {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8')
      .trim()
      .split(/\s+/)
      .filter((text) => text !== '')
      .map(Number)
  } catch {
    return []
  }
}
