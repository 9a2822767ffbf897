import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { streamPieces, demoAnswer } from '../../src/backend/demo.js'
import { PreviewBackend } from '../../src/backend/preview.js'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

function recorder() {
  const got = []
  const events = new Proxy({}, { get: (_, cb) => (...args) => got.push([cb, ...args]) })
  return { got, events }
}

describe('PreviewBackend', () => {
  it.each([
    ['ann@example.com', 'pass', true],
    ['ann@example.com', 'pas', false],
    ['ann.example.com', 'password', false],
    // Four characters, though fewer than four letters' worth of UTF-16 units would say otherwise.
    ['ann@example.com', '😀😀😀😀', true],
    ['ann@example.com', '😀😀', false],
  ])('login %s / %s succeeds: %s', async (email, password, ok) => {
    const p = new PreviewBackend().login(email, password)
    await vi.advanceTimersByTimeAsync(349)
    let done = false
    p.then(() => (done = true))
    await Promise.resolve()
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(await p).toEqual(ok ? { ok: true } : { ok: false, error: '#auth-wrong' })
  })

  it('cuts a text after every white-space character and joins two tokens a piece', () => {
    expect(streamPieces('a b\n\nc d')).toEqual(['a b\n', '\nc ', 'd'])
    expect(streamPieces(demoAnswer).join('')).toBe(demoAnswer)
  })

  it('feeds the transcript word by word, keeping the last four words partial', async () => {
    const b = new PreviewBackend()
    const { got, events } = recorder()
    b.events = events
    await b.startListening()
    vi.advanceTimersByTime(280 * 6)
    const transcripts = got.filter(([cb]) => cb === 'onTranscript').map(([, p]) => p)
    expect(transcripts).toHaveLength(6)
    expect(transcripts[0]).toEqual({ finalTail: '', finalLen: 0, partialTail: ' Could', freshFrom: 0 })
    expect(transcripts[5]).toEqual({ finalTail: 'Could you', finalLen: 9, partialTail: ' explain how you would', freshFrom: 0 })
    expect(got.some(([cb]) => cb === 'onLevel')).toBe(true)
    expect(got.filter(([cb]) => cb === 'onBalanceTick')).toHaveLength(1)
    await b.stopListening()
    const count = got.length
    vi.advanceTimersByTime(5000)
    expect(got.at(-1)).toEqual(['onLevel', 0])
    expect(got.length).toBe(count)
  })

  it('answers in order: empty transcript, open, heard, tokens, done', () => {
    const b = new PreviewBackend()
    const { got, events } = recorder()
    b.events = events
    b.requestAnswer()
    vi.advanceTimersByTime(60_000)
    const names = got.map(([cb]) => cb)
    expect(names.slice(0, 3)).toEqual(['onTranscript', 'onAnswerOpen', 'onAnswerHeard'])
    expect(got[0][1]).toEqual({ finalTail: '', finalLen: 0, partialTail: '', freshFrom: 0 })
    expect(names.at(-1)).toBe('onAnswerDone')
    const tokens = got.filter(([cb]) => cb === 'onAnswerToken').map(([, s]) => s)
    expect(tokens.join('')).toBe(demoAnswer)
    expect(demoAnswer).toMatch(/\*\*[^*]+\*\*/)
    expect(demoAnswer).toMatch(/```python\n/)
    expect(demoAnswer).toMatch(/```mermaid\n[\s\S]*?\n```/)
  })

  it('a solve cancels the answer, shows the screen, clears the queue and streams without a heard text', () => {
    const b = new PreviewBackend()
    const { got, events } = recorder()
    b.events = events
    b.addScreenshot(2)
    expect(got[0][1]).toMatchObject({ id: 1, index: 1 })
    b.requestAnswer()
    b.solveScreenshot(1, 'auto')
    vi.advanceTimersByTime(2499)
    expect(got.some(([cb]) => cb === 'onAnswerToken')).toBe(false)
    expect(got.map(([cb]) => cb)).toContain('onShotsCleared')
    const shot = got.find(([cb]) => cb === 'onAnswerScreenshot')
    expect(shot[1]).toMatch(/^data:image\//)
    vi.advanceTimersByTime(60_000)
    const afterSolve = got.slice(got.findIndex(([cb]) => cb === 'onAnswerScreenshot'))
    expect(afterSolve.map(([cb]) => cb)).not.toContain('onAnswerHeard')
    expect(afterSolve.filter(([cb]) => cb === 'onAnswerOpen')).toHaveLength(1)
    expect(afterSolve.at(-1)).toEqual(['onAnswerDone'])
  })

  it('reports an update ready 4 s after the events are set', () => {
    const b = new PreviewBackend()
    const onUpdateReady = vi.fn()
    b.setEvents({ onUpdateReady })
    vi.advanceTimersByTime(3999)
    expect(onUpdateReady).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(onUpdateReady).toHaveBeenCalledWith('1.4.1')
  })

  it('draws its diagram in the colours of the theme it is asked for', async () => {
    const b = new PreviewBackend()
    const light = b.renderDiagram('graph', 'default')
    const dark = b.renderDiagram('graph', 'dark')
    await vi.advanceTimersByTimeAsync(200)
    const [l, d] = await Promise.all([light, dark])
    expect(l).toContain('fill="#262626"')
    expect(d).toContain('fill="#e5e5e5"')
    for (const svg of [l, d]) expect(svg).not.toContain('var(')
  })

  it('gives its fixed results', async () => {
    const b = new PreviewBackend()
    await expect(b.checkPermissions()).resolves.toEqual({ mic: true, screenRecording: false })
    await expect(b.listDisplays()).resolves.toEqual([{ index: 1, label: 'Main display', isMain: true }])
    await expect(b.tryRestoreSession()).resolves.toBe(false)
    await expect(b.pendingUpdate()).resolves.toBeNull()
    await expect(b.innerSize()).resolves.toEqual({ width: 0, height: 0 })
    const dirs = await b.listDirections()
    expect(dirs.map((d) => d.key)).toEqual([
      'frontend', 'backend', 'fullstack', 'mobile', 'devops', 'cloud', 'data-ml', 'data-analyst', 'qa', 'gamedev', 'embedded',
      'systems', 'dba', 'security', 'blockchain', 'onec', 'algorithms', 'system-design', 'networks', 'systems-analyst',
      'business-analyst',
    ])
  })
})
