import { afterEach, describe, expect, it } from 'vitest'
import { createApp, nextTick } from 'vue'
import App from '../../src/App.vue'

describe('root component', () => {
  afterEach(() => {
    delete globalThis.__KW__
    document.body.innerHTML = ''
  })

  it.each([
    [undefined, 'overlay'],
    [{ windowLabel: 'answer' }, 'answer'],
    [{ windowLabel: 'settings' }, 'settings'],
  ])('shows the window label (%o)', async (global, label) => {
    if (global) globalThis.__KW__ = global
    const root = document.createElement('div')
    document.body.append(root)
    createApp(App).mount(root)
    await nextTick()
    expect(root.querySelector('.app').dataset.role).toBe(label)
    expect(root.textContent).toBe(label)
  })
})
