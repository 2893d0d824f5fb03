import { createHash, createHmac, randomBytes } from "node:crypto";
import type { IncomingHttpHeaders } from "node:http";
import { escapeHtml, headerValue, html, json, redirect, Reply, Request } from "./http.js";
import type { FixtureOAuth } from "./fixture.js";
import type { Model } from "./model.js";

export const CLIENT_ID = "vaultbays-drive-client";
export const REDIRECT_URI = "vaultbays-drive://callback";
export const SCOPES = ["openid", "UI_USER", "VAULTBAYS_USER", "VAULTBAYS_SHARER", "VAULTBAYS_CREATOR"];

/** How GET /oauth2/authorize answers: the login form, an immediate approval, or an error redirect. */
export type AuthorizeMode = { approve: string } | { deny: string } | null;

interface AccessToken {
  username: string;
  createdAt: number;
  expiresAt: number | null;
  revoked: boolean;
}

interface RefreshToken {
  username: string;
  scope: string[];
  revoked: boolean;
}

interface Code {
  username: string;
  redirectUri: string;
  scope: string[];
  challenge: string | null;
  challengeMethod: string | null;
  expiresAt: number;
  used: boolean;
}

export interface TokenAnswer {
  access_token: string;
  token_type: "Bearer";
  expires_in?: number;
  refresh_token: string;
  scope: string;
  id_token?: string;
}

export type Authentication = { ok: true; username: string } | { ok: false; reply: Reply };

function token(): string {
  return randomBytes(32).toString("base64url");
}

function base64url(value: string | Buffer): string {
  return Buffer.from(value).toString("base64url");
}

export class OAuthServer {
  clientId = CLIENT_ID;
  clientSecret: string | null = null;
  accessTokenTtlSeconds: number | null = 3600;
  codeTtlSeconds = 120;
  authorizeMode: AuthorizeMode = null;
  private access = new Map<string, AccessToken>();
  private refresh = new Map<string, RefreshToken>();
  private codes = new Map<string, Code>();
  private readonly idTokenKey = randomBytes(32);

  constructor(
    private readonly model: Model,
    private readonly selfUrl: () => string,
  ) {}

  configure(o: FixtureOAuth = {}): void {
    this.clientId = o.clientId ?? CLIENT_ID;
    this.clientSecret = o.clientSecret ?? null;
    this.accessTokenTtlSeconds = o.accessTokenTtlSeconds === undefined ? 3600 : o.accessTokenTtlSeconds;
    this.codeTtlSeconds = o.codeTtlSeconds ?? 120;
    this.authorizeMode = o.autoApprove ? { approve: o.autoApprove } : null;
    this.access.clear();
    this.refresh.clear();
    this.codes.clear();
  }

  // ---- bearer tokens --------------------------------------------------------------------------

  authenticate(headers: IncomingHttpHeaders): Authentication {
    const header = headerValue(headers, "authorization");
    const match = header ? /^Bearer ([^\s]+)$/i.exec(header) : null;
    if (!match) {
      return {
        ok: false,
        reply: json(401, { error: "unauthorized", error_description: "Full authentication is required" }, {
          "www-authenticate": 'Bearer realm="vaultbays"',
        }),
      };
    }
    const entry = this.access.get(match[1]!);
    let problem: string | null = null;
    if (!entry) problem = "Invalid access token";
    else if (entry.revoked) problem = "Access token revoked";
    else if (entry.expiresAt !== null && entry.expiresAt <= Date.now()) problem = "Access token expired";
    else if (!this.model.user(entry.username)?.enabled) problem = "User is disabled";
    if (problem) {
      return {
        ok: false,
        reply: json(401, { error: "invalid_token", error_description: problem }, {
          "www-authenticate": `Bearer error="invalid_token", error_description="${problem}"`,
        }),
      };
    }
    return { ok: true, username: entry!.username };
  }

  grant(username: string, scope: string[] = SCOPES, refreshToken?: string): TokenAnswer {
    const now = Date.now();
    const accessToken = token();
    const ttl = this.accessTokenTtlSeconds;
    this.access.set(accessToken, {
      username,
      createdAt: now,
      expiresAt: ttl === null ? null : now + ttl * 1000,
      revoked: false,
    });
    const refresh = refreshToken ?? token();
    if (!refreshToken) this.refresh.set(refresh, { username, scope, revoked: false });
    const answer: TokenAnswer = {
      access_token: accessToken,
      token_type: "Bearer",
      refresh_token: refresh,
      scope: scope.join(" "),
    };
    if (ttl !== null) answer.expires_in = ttl;
    if (scope.includes("openid")) answer.id_token = this.idToken(username, now);
    return answer;
  }

  private idToken(username: string, now: number): string {
    const user = this.model.user(username);
    const header = base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
    const payload = base64url(
      JSON.stringify({
        iss: this.selfUrl(),
        sub: user?.uuid ?? username,
        aud: this.clientId,
        iat: Math.floor(now / 1000),
        exp: Math.floor(now / 1000) + 3600,
        preferred_username: username,
        email: user?.email,
      }),
    );
    const signature = createHmac("sha256", this.idTokenKey).update(`${header}.${payload}`).digest("base64url");
    return `${header}.${payload}.${signature}`;
  }

  /** Makes matching access tokens expired; refresh tokens stay valid. Answers how many were hit. */
  expire(select: { username?: string; accessToken?: string } = {}): number {
    let n = 0;
    for (const [value, entry] of this.access) {
      if (select.accessToken !== undefined && value !== select.accessToken) continue;
      if (select.username !== undefined && entry.username !== select.username) continue;
      if (entry.revoked || (entry.expiresAt !== null && entry.expiresAt <= Date.now())) continue;
      entry.expiresAt = Date.now() - 1;
      n++;
    }
    return n;
  }

  /** Revokes access and refresh tokens, so that renewal fails too. */
  revoke(select: { username?: string } = {}): number {
    let n = 0;
    for (const entry of [...this.access.values(), ...this.refresh.values()]) {
      if (select.username !== undefined && entry.username !== select.username) continue;
      if (!entry.revoked) n++;
      entry.revoked = true;
    }
    return n;
  }

  counts(): { accessTokens: number; activeAccessTokens: number; refreshTokens: number; activeRefreshTokens: number } {
    const now = Date.now();
    const access = [...this.access.values()];
    const refresh = [...this.refresh.values()];
    return {
      accessTokens: access.length,
      activeAccessTokens: access.filter((a) => !a.revoked && (a.expiresAt === null || a.expiresAt > now)).length,
      refreshTokens: refresh.length,
      activeRefreshTokens: refresh.filter((r) => !r.revoked).length,
    };
  }

  // ---- /oauth2/authorize ----------------------------------------------------------------------

  async authorize(req: Request): Promise<Reply> {
    if (req.method === "GET") return this.authorizeRequest(req.query);
    if (req.method !== "POST") return json(405, { error: "method_not_allowed" }, { allow: "GET, POST" });
    const form = new URLSearchParams((await req.body()).toString("utf8"));
    const checked = this.checkAuthorizeParams(form);
    if ("reply" in checked) return checked.reply;
    if (form.get("action") === "deny") return redirect(this.callback(form, { error: "access_denied" }));
    const username = form.get("username") ?? "";
    const user = this.model.user(username);
    if (!user || user.password !== (form.get("password") ?? "")) {
      return this.loginPage(form, "Invalid username or password", 401);
    }
    if (!user.enabled) return this.loginPage(form, "User is disabled", 403);
    req.note.user = username;
    return redirect(this.callback(form, { code: this.newCode(username, checked.scope, form) }));
  }

  private authorizeRequest(params: URLSearchParams): Reply {
    const checked = this.checkAuthorizeParams(params);
    if ("reply" in checked) return checked.reply;
    const mode = this.authorizeMode;
    if (mode && "deny" in mode) return redirect(this.callback(params, { error: mode.deny }));
    if (mode && "approve" in mode) {
      if (!this.model.user(mode.approve)) return html(500, "<p>Auto-approval user does not exist</p>");
      return redirect(this.callback(params, { code: this.newCode(mode.approve, checked.scope, params) }));
    }
    return this.loginPage(params, null, 200);
  }

  private checkAuthorizeParams(p: URLSearchParams): { scope: string[] } | { reply: Reply } {
    if (p.get("client_id") !== this.clientId) {
      return { reply: html(400, "<h1>invalid_client</h1><p>Unknown client_id</p>") };
    }
    if (p.get("redirect_uri") !== REDIRECT_URI) {
      return { reply: html(400, "<h1>invalid_request</h1><p>redirect_uri is not registered for this client</p>") };
    }
    if (p.get("response_type") !== "code") {
      return { reply: redirect(this.callback(p, { error: "unsupported_response_type" })) };
    }
    const scope = (p.get("scope") ?? "").split(" ").filter((s) => s.length > 0);
    if (scope.some((s) => !SCOPES.includes(s))) {
      return { reply: redirect(this.callback(p, { error: "invalid_scope" })) };
    }
    const method = p.get("code_challenge_method");
    if (method !== null && method !== "S256" && method !== "plain") {
      return { reply: redirect(this.callback(p, { error: "invalid_request", error_description: "code_challenge_method" })) };
    }
    return { scope: scope.length > 0 ? scope : SCOPES };
  }

  private newCode(username: string, scope: string[], p: URLSearchParams): string {
    const code = token();
    const challenge = p.get("code_challenge");
    this.codes.set(code, {
      username,
      redirectUri: p.get("redirect_uri")!,
      scope,
      challenge: challenge || null,
      challengeMethod: challenge ? (p.get("code_challenge_method") ?? "plain") : null,
      expiresAt: Date.now() + this.codeTtlSeconds * 1000,
      used: false,
    });
    return code;
  }

  private callback(p: URLSearchParams, values: Record<string, string>): string {
    const out = new URLSearchParams(values);
    const state = p.get("state");
    if (state !== null) out.set("state", state);
    return `${p.get("redirect_uri")}?${out.toString()}`;
  }

  private loginPage(p: URLSearchParams, error: string | null, status: number): Reply {
    const hidden = ["client_id", "response_type", "redirect_uri", "state", "scope", "code_challenge", "code_challenge_method"]
      .filter((k) => p.get(k) !== null)
      .map((k) => `<input type="hidden" name="${k}" value="${escapeHtml(p.get(k)!)}">`)
      .join("\n      ");
    return html(
      status,
      `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in - Vaultbays (test server)</title>
<style>body{font-family:sans-serif;max-width:22rem;margin:4rem auto}label,input,button{display:block;width:100%;margin:.4rem 0}.error{color:#b00020}</style>
</head><body>
  <h1>Sign in</h1>
  ${error ? `<p class="error" id="error">${escapeHtml(error)}</p>` : ""}
  <form method="post" action="/oauth2/authorize" id="login">
      ${hidden}
      <label for="username">Username</label><input id="username" name="username" autocomplete="username" autofocus>
      <label for="password">Password</label><input id="password" name="password" type="password" autocomplete="current-password">
      <button type="submit" name="action" value="approve" id="approve">Sign in</button>
      <button type="submit" name="action" value="deny" id="deny">Cancel</button>
  </form>
</body></html>`,
    );
  }

  // ---- /oauth2/token --------------------------------------------------------------------------

  async tokenEndpoint(req: Request): Promise<Reply> {
    const noStore = { "cache-control": "no-store", pragma: "no-cache" };
    const fail = (status: number, error: string, description?: string, extra: Record<string, string> = {}) =>
      json(status, description ? { error, error_description: description } : { error }, { ...noStore, ...extra });
    if (req.method !== "POST") return json(405, { error: "method_not_allowed" }, { allow: "POST" });
    const type = headerValue(req.headers, "content-type") ?? "";
    if (!/^application\/x-www-form-urlencoded\b/i.test(type)) {
      return fail(400, "invalid_request", "Content-Type must be application/x-www-form-urlencoded");
    }
    const form = new URLSearchParams((await req.body()).toString("utf8"));
    const grant = form.get("grant_type");
    const client = this.clientAuthentication(req.headers, form);
    if (client === "invalid") {
      return fail(401, "invalid_client", "Client authentication failed", { "www-authenticate": 'Basic realm="oauth2"' });
    }
    if (grant === "authorization_code") {
      const value = form.get("code") ?? "";
      const code = this.codes.get(value);
      if (!code || code.used || code.expiresAt <= Date.now()) return fail(400, "invalid_grant", "Invalid authorization code");
      if (form.get("redirect_uri") !== code.redirectUri) return fail(400, "invalid_grant", "redirect_uri does not match");
      if (code.challenge !== null) {
        const verifier = form.get("code_verifier");
        if (!verifier) return fail(400, "invalid_grant", "code_verifier is required");
        const computed = code.challengeMethod === "S256" ? base64url(createHash("sha256").update(verifier).digest()) : verifier;
        if (computed !== code.challenge) return fail(400, "invalid_grant", "code_verifier does not match");
      } else if (client === "public") {
        return fail(401, "invalid_client", "Client authentication failed", { "www-authenticate": 'Basic realm="oauth2"' });
      }
      code.used = true;
      req.note.user = code.username;
      return json(200, this.grant(code.username, code.scope), noStore);
    }
    if (grant === "refresh_token") {
      if (client === "public") return fail(401, "invalid_client", "Client authentication failed");
      const value = form.get("refresh_token") ?? "";
      const entry = this.refresh.get(value);
      if (!entry || entry.revoked) return fail(400, "invalid_grant", "Invalid refresh token");
      if (!this.model.user(entry.username)?.enabled) return fail(400, "invalid_grant", "User is disabled");
      req.note.user = entry.username;
      return json(200, this.grant(entry.username, entry.scope, value), noStore);
    }
    return fail(400, "unsupported_grant_type");
  }

  /** HTTP Basic with the client id and secret form-encoded; a public client may send only client_id with PKCE. */
  private clientAuthentication(headers: IncomingHttpHeaders, form: URLSearchParams): "basic" | "public" | "invalid" {
    const header = headerValue(headers, "authorization");
    if (header) {
      const match = /^Basic ([A-Za-z0-9+/=]+)$/i.exec(header);
      if (!match) return "invalid";
      const decoded = Buffer.from(match[1]!, "base64").toString("utf8");
      const colon = decoded.indexOf(":");
      if (colon < 0) return "invalid";
      const unform = (s: string) => {
        try {
          return decodeURIComponent(s.replace(/\+/g, " "));
        } catch {
          return null;
        }
      };
      // Clients differ in how much they form-encode, so the raw and the decoded form both count.
      const matches = (raw: string, expected: string) =>
        raw === expected || raw.replace(/%3A/gi, ":") === expected || unform(raw) === expected;
      if (!matches(decoded.slice(0, colon), this.clientId)) return "invalid";
      if (this.clientSecret !== null && !matches(decoded.slice(colon + 1), this.clientSecret)) return "invalid";
      return "basic";
    }
    return form.get("client_id") === this.clientId ? "public" : "invalid";
  }
}
