import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, servePage } from './harness.js'

let server, browser

before(async () => {
  server = await servePage()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.close()
})

test('outside the shell the page runs the preview: sign in, listen, ask, read the answer', async () => {
  const page = await browser.newPage('preview')
  const response = await page.goto(server.url)
  assert.equal(response.headers()['content-security-policy'], server.policy)

  await page.locator('.login').waitFor()
  await page.fill('input[type=email]', 'ann@example.com')
  await page.fill('input[type=password]', 'abc')
  await page.click('button[type=submit]')
  await page.locator('.login__error').waitFor()
  // In the page's own language, Russian unless chosen otherwise.
  assert.equal(await page.textContent('.login__error'), 'Неверный email или пароль. Попробуйте ещё раз или сбросьте его.')

  await page.fill('input[type=password]', 'secret')
  await page.click('button[type=submit]')
  await page.locator('.pill').waitFor()
  assert.equal(await page.textContent('.pill__message'), 'Начни сессию')

  await page.click('.pill__timer-btn')
  await page.waitForFunction(() => document.querySelector('.transcript__text')?.textContent.includes('Could you explain how'))
  assert.equal(await page.textContent('.pill__message'), 'Слушаю…')

  await page.click('.pill__answer')
  await page.locator('.answer-card').waitFor()
  await page.waitForFunction(() => document.querySelector('.answer__body')?.textContent.includes('token bucket'))
  await page.waitForFunction(
    () => document.querySelector('.answer__body')?.textContent.includes('slightly exceed its limit'),
    null,
    { timeout: 20_000 },
  )
  assert.match(await page.textContent('.answer__heard'), /rate limiter/)

  await page.click('.pill__timer-btn')
  assert.equal(await page.textContent('.pill__message'), 'Остановлено')
  assert.deepEqual(browser.problems, [])
})
