// Whether the user's workspace account allows voice features: read once at mount and then
// followed through the native side's announcements, without reading again.
import { useCallback, useEffect, useState } from "react";
import { invoke, subscribeAll } from "../lib";
import { EVENTS } from "../generated/contract";

interface AuthTokens {
  access_token?: string | null;
  user_id?: string | null;
  business_domain?: string | null;
  business_id?: string | null;
}

const present = (text: string | null | undefined) => typeof text === "string" && text !== "";

// Ready when the token, the user and the workspace domain are all known.
export function credentialsReady(tokens: AuthTokens | null | undefined): boolean {
  return !!tokens && present(tokens.access_token) && present(tokens.user_id) && present(tokens.business_domain);
}

export interface AuthStatus {
  hasMcpCredentials: boolean | null;
  isLoading: boolean;
  checkAuth(): Promise<void>;
}

export function useAuthStatus(): AuthStatus {
  const [hasMcpCredentials, setHasMcpCredentials] = useState<boolean | null>(null);
  const [isLoading, setIsLoading] = useState(true);

  const checkAuth = useCallback(async () => {
    setIsLoading(true);
    try {
      setHasMcpCredentials(credentialsReady(await invoke<AuthTokens>("get_auth_tokens")));
    } catch (failure) {
      console.error("Failed to check auth status:", failure);
      setHasMcpCredentials(false);
    } finally {
      setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    void checkAuth();
    const subscription = subscribeAll([
      [EVENTS.MCP_CREDENTIALS_CHANGED, (payload) => setHasMcpCredentials(Boolean(payload))],
    ]);
    subscription.ready.catch((failure) => console.error("Failed to listen for credential changes:", failure));
    return () => void subscription.release();
  }, [checkAuth]);

  return { hasMcpCredentials, isLoading, checkAuth };
}
