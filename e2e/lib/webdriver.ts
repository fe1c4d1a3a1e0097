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
      throw new Error(`WebDriver ${method} ${path}: ${error.error}: ${error.message}`)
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

  /** A PNG of the page's viewport. */
  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.session<string>('GET', '/screenshot'), 'base64')
  }

  /** Closes the window as a user would; the session ends with it. */
  async closeWindow(): Promise<void> {
    await this.session('DELETE', '/window')
  }

  /** Process ids of the programs the driver started (the application). */
  launched(): number[] {
    return this.driver.pid === undefined ? [] : childrenOf(this.driver.pid)
  }

  /** Ends the session (the driver closes the application) and the driver. */
  async quit(): Promise<void> {
    try {
      if (this.sessionId !== '') await this.session('DELETE', '')
    } catch {
      // the session may be gone already (window closed)
    }
    await this.stopDriver()
  }

  private async stopDriver(): Promise<void> {
    if (this.driver.exitCode !== null || this.driver.signalCode !== null) return
    const exited = new Promise((resolve) => this.driver.once('exit', resolve))
    this.driver.kill('SIGTERM')
    await Promise.race([exited, sleep(5000)])
  }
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
