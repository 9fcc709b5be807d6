// The little of the W3C WebDriver protocol the tests use, over fetch, each request
// with a time limit.
export const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(message, { error, status } = {}) {
    super(message);
    this.error = error;
    this.status = status;
  }
}

export async function webdriverRequest(base, method, path, body, timeoutMs = 30_000) {
  let response;
  try {
    response = await fetch(`${base}${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (error) {
    throw new WebDriverError(`WebDriver ${method} ${path}: ${error.message}`, { error: error.name });
  }
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(`WebDriver ${method} ${path}: status ${response.status}, not JSON: ${text.slice(0, 200)}`);
  }
  const value = json?.value;
  if (!response.ok || (value && typeof value === "object" && "error" in value && response.status >= 400)) {
    throw new WebDriverError(`WebDriver ${method} ${path}: ${value?.error}: ${value?.message}`, {
      error: value?.error,
      status: response.status,
    });
  }
  return value;
}

export class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities, timeoutMs) {
    const value = await webdriverRequest(base, "POST", "/session", { capabilities }, timeoutMs);
    return new WebDriverSession(base, value.sessionId);
  }

  request(method, path, body, timeoutMs) {
    return webdriverRequest(this.base, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  execute(script, args = [], timeoutMs) {
    return this.request("POST", "/execute/sync", { script, args }, timeoutMs);
  }

  executeAsync(script, args = [], timeoutMs) {
    return this.request("POST", "/execute/async", { script, args }, timeoutMs);
  }

  async findElement(css) {
    const value = await this.request("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT_KEY];
  }

  async findElements(css) {
    const value = await this.request("POST", "/elements", { using: "css selector", value: css });
    return value.map((v) => v[ELEMENT_KEY]);
  }

  elementText(id) {
    return this.request("GET", `/element/${id}/text`);
  }

  elementRect(id) {
    return this.request("GET", `/element/${id}/rect`);
  }

  navigate(url) {
    return this.request("POST", "/url", { url });
  }

  url() {
    return this.request("GET", "/url");
  }

  async screenshot() {
    return Buffer.from(await this.request("GET", "/screenshot"), "base64");
  }

  setTimeouts(timeouts) {
    return this.request("POST", "/timeouts", timeouts);
  }

  delete(timeoutMs = 10_000) {
    return webdriverRequest(this.base, "DELETE", `/session/${this.id}`, undefined, timeoutMs);
  }
}
