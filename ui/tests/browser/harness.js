// Serves the built page the way the shell does (exact paths, the shell's security policy as a
// header) and drives Debian's Chromium through playwright-core. Nothing is downloaded.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const repo = resolve(here, '../../..')

// The built page and the policy come from the CMake build; make test passes both.
export function pageDist() {
  const dist = process.env.KW_PAGE_DIST ?? join(repo, 'build/default/ui/dist')
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist} (build first, or set KW_PAGE_DIST)`)
  return dist
}

export function pagePolicy() {
  if (process.env.KW_PAGE_POLICY) return process.env.KW_PAGE_POLICY
  const tool = join(repo, 'build/default/tools/kw_print_policy')
  return execFileSync(tool, { encoding: 'utf8' }).trim()
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }

export async function servePage(dist = pageDist(), policy = pagePolicy()) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname
    // Chromium asks for an icon on its own; the shell's web view does not.
    if (path === '/favicon.ico') {
      res.writeHead(204).end()
      return
    }
    const file = normalize(join(dist, path === '/' ? 'index.html' : path))
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end()
      return
    }
    const ext = file.slice(file.lastIndexOf('.'))
    res.writeHead(200, {
      'Content-Type': types[ext] ?? 'application/octet-stream',
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    })
    res.end(readFileSync(file))
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}/`, policy, close: () => new Promise((ok) => server.close(ok)) }
}

// Where the suite leaves its screenshots for people to look at: beside the built page.
export function screenshotDir() {
  const dir = join(dirname(pageDist()), 'screenshots')
  mkdirSync(dir, { recursive: true })
  return dir
}

// Chromium keeps its crash reports and settings under HOME and the XDG folders, whatever its
// profile: it gets a home and a runtime folder of its own, removed when this process ends.
const browserHome = mkdtempSync(join(tmpdir(), 'kw-chromium-home-'))
mkdirSync(join(browserHome, 'runtime'), { mode: 0o700 })
process.on('exit', () => rmSync(browserHome, { recursive: true, force: true }))

// Debian's Chromium, headless, asking nothing of the network by itself.
export const chromiumOptions = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  env: {
    ...process.env,
    HOME: browserHome,
    XDG_CONFIG_HOME: join(browserHome, '.config'),
    XDG_CACHE_HOME: join(browserHome, '.cache'),
    XDG_DATA_HOME: join(browserHome, '.local/share'),
    XDG_STATE_HOME: join(browserHome, '.local/state'),
    XDG_RUNTIME_DIR: join(browserHome, 'runtime'),
  },
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'kw-chromium-'))
  const context = await chromium.launchPersistentContext(profile, { ...chromiumOptions, viewport: { width: 980, height: 700 } })
  const problems = []
  const watch = async (page, name) => {
    // A refusal by the policy is a failure too, also one that raises no console message.
    await page.addInitScript(() =>
      document.addEventListener('securitypolicyviolation', (e) =>
        console.error(`securitypolicyviolation ${e.violatedDirective} ${e.blockedURI}`),
      ),
    )
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`${name}: ${msg.text()}`)
    })
    page.on('pageerror', (err) => problems.push(`${name}: ${err.message}`))
    return page
  }
  return {
    context,
    problems,
    async newPage(name) {
      return watch(await context.newPage(), name)
    },
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}
