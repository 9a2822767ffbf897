// Shell event subscriptions kept on the page's window object, so that a later set-up in the
// same page finds and releases the earlier ones. Each set-up is tagged: a subscription of an
// older set-up that completes late is released at once instead of staying beside the new one.

const dropped = () => {}

// Starts a shell call at once and turns a synchronous throw into a rejection.
export function attempt(start) {
  try {
    return Promise.resolve(start())
  } catch (e) {
    return Promise.reject(e)
  }
}

export function fire(start) {
  attempt(start).catch(dropped)
}

const release = (unlisten) => fire(() => unlisten?.())

// Replaces the subscriptions stored under host[listKey] with `entries` ([name, handler]),
// subscribed in order without waiting between them.
export function replaceSubscriptions(shell, host, listKey, entries) {
  for (const unlisten of host[listKey] ?? []) release(unlisten)
  host[listKey] = []
  const tagKey = `${listKey}Tag`
  const tag = (host[tagKey] = (host[tagKey] ?? 0) + 1)
  for (const [name, handler] of entries) {
    attempt(() => shell.event.listen(name, handler))
      .then((unlisten) => {
        if (host[tagKey] === tag) host[listKey].push(unlisten)
        else release(unlisten)
      })
      .catch(dropped)
  }
}
