import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, describe, it } from "node:test";
import { CLIENT_ID, REDIRECT_URI } from "../index.js";
import { Answer, baseFixture, Client, startClient } from "./helpers.js";

const SECRET = "s3cr:t+with%chars!";

function authorizeUrl(extra: Record<string, string> = {}): string {
  const p = new URLSearchParams({
    client_id: CLIENT_ID,
    response_type: "code",
    redirect_uri: REDIRECT_URI,
    state: "a".repeat(64),
    scope: "openid UI_USER VAULTBAYS_USER VAULTBAYS_SHARER VAULTBAYS_CREATOR",
    ...extra,
  });
  return `/oauth2/authorize?${p.toString()}`;
}

/** "Basic " + Base64 of id ":" secret, each ":" inside written as "%3A", as the program sends it. */
function basic(id = CLIENT_ID, secret = SECRET): string {
  const enc = (s: string) => s.replace(/:/g, "%3A");
  return `Basic ${Buffer.from(`${enc(id)}:${enc(secret)}`).toString("base64")}`;
}

function callbackParams(answer: Answer): URLSearchParams {
  assert.equal(answer.status, 302, answer.text);
  const location = String(answer.headers.location);
  assert.ok(location.startsWith(`${REDIRECT_URI}?`), location);
  return new URL(location).searchParams;
}

async function login(c: Client, username: string, password: string, extra: Record<string, string> = {}): Promise<Answer> {
  const form = new URLSearchParams({ ...Object.fromEntries(new URL(authorizeUrl(extra), c.server.url).searchParams), username, password, action: "approve" });
  return c.request("POST", "/oauth2/authorize", {
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: form.toString(),
  });
}

function tokenRequest(c: Client, fields: Record<string, string>, authorization: string | null = basic()): Promise<Answer> {
  const headers: Record<string, string> = { "content-type": "application/x-www-form-urlencoded", accept: "application/json" };
  if (authorization) headers["authorization"] = authorization;
  return c.request("POST", "/oauth2/token", { headers, body: new URLSearchParams(fields).toString() });
}

async function codeFor(c: Client, username = "alice", extra: Record<string, string> = {}): Promise<string> {
  return callbackParams(await login(c, username, `${username}-pw`, extra)).get("code")!;
}

describe("OAuth2 authorization", () => {
  let c: Client;
  before(async () => {
    c = await startClient({ ...baseFixture(), oauth: { clientSecret: SECRET } });
  });
  after(() => c.server.stop());

  it("shows a login form that carries the request on, and redirects with code and state after sign-in", async () => {
    const page = await c.get(authorizeUrl());
    assert.equal(page.status, 200);
    assert.match(page.text, /<form method="post" action="\/oauth2\/authorize"/);
    assert.match(page.text, /name="state" value="a{64}"/);
    const params = callbackParams(await login(c, "alice", "alice-pw"));
    assert.equal(params.get("state"), "a".repeat(64));
    assert.ok((params.get("code") ?? "").length >= 32);
  });

  it("refuses wrong credentials on the form and sends a cancel back as access_denied", async () => {
    const wrong = await login(c, "alice", "nope");
    assert.equal(wrong.status, 401);
    assert.match(wrong.text, /Invalid username or password/);
    const form = new URLSearchParams({ ...Object.fromEntries(new URL(authorizeUrl(), c.server.url).searchParams), action: "deny" });
    const denied = callbackParams(
      await c.request("POST", "/oauth2/authorize", { headers: { "content-type": "application/x-www-form-urlencoded" }, body: form.toString() }),
    );
    assert.equal(denied.get("error"), "access_denied");
    assert.equal(denied.get("code"), null);
  });

  it("approves or denies at once when told so by the control API", async () => {
    c.control.authorize({ approve: "alice" });
    const approved = callbackParams(await c.get(authorizeUrl({ state: "s1" })));
    assert.equal(approved.get("state"), "s1");
    const token = await tokenRequest(c, { grant_type: "authorization_code", code: approved.get("code")!, redirect_uri: REDIRECT_URI });
    assert.equal(token.status, 200);
    c.control.authorize({ deny: "server_error" });
    const denied = callbackParams(await c.get(authorizeUrl({ state: "s2" })));
    assert.deepEqual([denied.get("error"), denied.get("state"), denied.get("code")], ["server_error", "s2", null]);
    c.control.authorize(null);
  });

  it("answers malformed authorization requests as OAuth2 servers do", async () => {
    const cases: Array<[string, Record<string, string>, number, string | null]> = [
      ["unknown client: no redirect", { client_id: "other" }, 400, null],
      ["unregistered redirect: no redirect", { redirect_uri: "https://evil.example/cb" }, 400, null],
      ["wrong response type", { response_type: "token" }, 302, "unsupported_response_type"],
      ["unknown scope", { scope: "openid ADMIN" }, 302, "invalid_scope"],
      ["unknown PKCE method", { code_challenge: "x", code_challenge_method: "S512" }, 302, "invalid_request"],
    ];
    for (const [label, extra, status, error] of cases) {
      const answer = await c.get(authorizeUrl(extra));
      assert.equal(answer.status, status, label);
      if (error) assert.equal(callbackParams(answer).get("error"), error, label);
    }
  });
});

describe("OAuth2 token endpoint", () => {
  let c: Client;
  before(async () => {
    c = await startClient({ ...baseFixture(), oauth: { clientSecret: SECRET, accessTokenTtlSeconds: 600 } });
  });
  after(() => c.server.stop());

  it("exchanges a code once for bearer, refresh and id tokens", async () => {
    const code = await codeFor(c);
    const answer = await tokenRequest(c, { grant_type: "authorization_code", code, redirect_uri: REDIRECT_URI });
    assert.equal(answer.status, 200, answer.text);
    assert.equal(answer.headers["cache-control"], "no-store");
    const t = answer.json;
    assert.equal(t.token_type, "Bearer");
    assert.equal(t.expires_in, 600);
    assert.equal(t.scope, "openid UI_USER VAULTBAYS_USER VAULTBAYS_SHARER VAULTBAYS_CREATOR");
    assert.equal(t.id_token.split(".").length, 3);
    const user = await c.get("/api/2/user", { token: t.access_token });
    assert.equal(user.json.user.username, "alice");
    const again = await tokenRequest(c, { grant_type: "authorization_code", code, redirect_uri: REDIRECT_URI });
    assert.deepEqual([again.status, again.json.error], [400, "invalid_grant"]);
  });

  it("refuses bad client authentication and mismatched grants", async () => {
    const cases: Array<[string, () => Promise<Answer>, number, string]> = [
      ["wrong secret", async () => tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c), redirect_uri: REDIRECT_URI }, basic(CLIENT_ID, "wrong")), 401, "invalid_client"],
      ["no client authentication and no PKCE", async () => tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c), redirect_uri: REDIRECT_URI, client_id: CLIENT_ID }, null), 401, "invalid_client"],
      ["redirect_uri differs", async () => tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c), redirect_uri: "vaultbays-drive://other" }), 400, "invalid_grant"],
      ["unknown code", async () => tokenRequest(c, { grant_type: "authorization_code", code: "nope", redirect_uri: REDIRECT_URI }), 400, "invalid_grant"],
      ["unknown grant", async () => tokenRequest(c, { grant_type: "password", username: "alice", password: "alice-pw" }), 400, "unsupported_grant_type"],
      ["JSON body", () => c.request("POST", "/oauth2/token", { headers: { "content-type": "application/json", authorization: basic() }, body: "{}" }), 400, "invalid_request"],
    ];
    for (const [label, run, status, error] of cases) {
      const answer = await run();
      assert.deepEqual([answer.status, answer.json?.error], [status, error], label);
    }
  });

  it("checks the PKCE S256 verifier when the request carried a challenge", async () => {
    const verifier = "v".repeat(50);
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const pkce = { code_challenge: challenge, code_challenge_method: "S256" };
    const bad = await tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c, "alice", pkce), redirect_uri: REDIRECT_URI, code_verifier: "w".repeat(50) });
    assert.deepEqual([bad.status, bad.json.error], [400, "invalid_grant"]);
    const missing = await tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c, "alice", pkce), redirect_uri: REDIRECT_URI });
    assert.equal(missing.status, 400);
    const good = await tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c, "alice", pkce), redirect_uri: REDIRECT_URI, code_verifier: verifier });
    assert.equal(good.status, 200);
    const publicClient = await tokenRequest(
      c,
      { grant_type: "authorization_code", code: await codeFor(c, "alice", pkce), redirect_uri: REDIRECT_URI, code_verifier: verifier, client_id: CLIENT_ID },
      null,
    );
    assert.equal(publicClient.status, 200, "a public client with PKCE needs no secret");
  });

  it("renews with the refresh token, keeping it, until the tokens are revoked", async () => {
    const first = (await tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c), redirect_uri: REDIRECT_URI })).json;
    const renewed = await tokenRequest(c, { grant_type: "refresh_token", refresh_token: first.refresh_token });
    assert.equal(renewed.status, 200);
    assert.notEqual(renewed.json.access_token, first.access_token);
    assert.equal(renewed.json.refresh_token, first.refresh_token);
    assert.equal((await c.get("/api/2/user", { token: renewed.json.access_token })).status, 200);
    c.control.revokeTokens({ username: "alice" });
    const refused = await tokenRequest(c, { grant_type: "refresh_token", refresh_token: first.refresh_token });
    assert.deepEqual([refused.status, refused.json.error], [400, "invalid_grant"]);
    assert.equal((await c.get("/api/2/user", { token: renewed.json.access_token })).status, 401);
  });

  it("lets the page's own networking through CORS, preflight included", async () => {
    const origin = "app://localhost";
    const pre = await c.request("OPTIONS", "/oauth2/token", {
      headers: { origin, "access-control-request-method": "POST", "access-control-request-headers": "authorization, content-type" },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers["access-control-allow-origin"], origin);
    assert.match(String(pre.headers["access-control-allow-headers"]), /authorization/);
    assert.match(String(pre.headers["access-control-allow-methods"]), /POST/);
    const code = await codeFor(c);
    const answer = await c.request("POST", "/oauth2/token", {
      headers: { origin, "content-type": "application/x-www-form-urlencoded", authorization: basic() },
      body: new URLSearchParams({ grant_type: "authorization_code", code, redirect_uri: REDIRECT_URI }).toString(),
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.headers["access-control-allow-origin"], origin);
    assert.equal((await c.get("/webui/static/logo.png", { headers: { origin } })).headers["access-control-allow-origin"], origin);
  });

  it("answers no expires_in when tokens do not expire by time", async () => {
    c.control.settings({ accessTokenTtlSeconds: null });
    const t = (await tokenRequest(c, { grant_type: "authorization_code", code: await codeFor(c), redirect_uri: REDIRECT_URI })).json;
    assert.equal("expires_in" in t, false);
    c.control.settings({ accessTokenTtlSeconds: 600 });
  });
});

describe("bearer tokens", () => {
  let c: Client;
  before(async () => {
    c = await startClient();
  });
  after(() => c.server.stop());

  it("are required on every API route and rejected once expired, while the refresh token still renews", async () => {
    const t = c.control.createToken("alice");
    const routes: Array<[string, string]> = [
      ["GET", "/api/2/user"],
      ["POST", "/graphql"],
      ["GET", `/datarooms/downloadfile?fileId=${c.control.find("/Projects/big.bin")!.id}`],
      ["POST", "/datarooms/upload/file?fileId=x"],
    ];
    const call = (method: string, path: string, token?: string) =>
      c.request(method, path, {
        ...(token ? { token } : {}),
        headers: { "content-type": "application/json" },
        body: method === "POST" ? JSON.stringify({ query: "{ __typename }" }) : undefined,
      });
    for (const [method, path] of routes) {
      const none = await call(method, path);
      assert.equal(none.status, 401, `${path} without token`);
      assert.match(String(none.headers["www-authenticate"]), /^Bearer/);
      assert.equal((await call(method, path, "garbage")).status, 401, `${path} with an unknown token`);
    }
    assert.equal((await call("GET", "/api/2/user", t.access_token)).status, 200);
    assert.deepEqual(c.control.expireTokens({ username: "alice" }), { expired: 1 });
    const expired = await call("GET", "/api/2/user", t.access_token);
    assert.equal(expired.status, 401);
    assert.match(String(expired.headers["www-authenticate"]), /error="invalid_token"/);
    const renewed = await c.request("POST", "/oauth2/token", {
      headers: { "content-type": "application/x-www-form-urlencoded", authorization: basic(CLIENT_ID, "any") },
      body: new URLSearchParams({ grant_type: "refresh_token", refresh_token: t.refresh_token }).toString(),
    });
    assert.equal(renewed.status, 200, "any secret is accepted when the fixture names none");
    assert.equal((await call("GET", "/api/2/user", renewed.json.access_token)).status, 200);
  });

  it("are not needed for the reachability check, the configuration profile and the logo", async () => {
    for (const path of ["/api", "/api/2/config/profile", "/webui/static/logo.png"]) {
      assert.equal((await c.get(path)).status, 200, path);
    }
  });
});
