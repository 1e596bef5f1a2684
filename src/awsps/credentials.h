// Where the region and the credentials come from, in the order the AWS SDKs
// use by default.
//
// Region: AWS_REGION, AWS_DEFAULT_REGION, `region` of the active profile,
// then the instance metadata service.
//
// Credentials, the first source that is configured wins:
//   1. environment: AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY [+ AWS_SESSION_TOKEN],
//      unless AWS_PROFILE or AWS_DEFAULT_PROFILE names a profile, which
//      then wins (as in the JavaScript SDK)
//   2. the active profile of the shared files: AWS_PROFILE, else
//      AWS_DEFAULT_PROFILE, else "default". As in the JavaScript SDK: a
//      role (role_arn with source_profile or credential_source), else its
//      keys (aws_access_key_id, ...), else a web identity (role_arn with
//      web_identity_token_file), else its credential_process (process.h).
//      A role is assumed at the token service (STS AssumeRole, signed with
//      the source credentials, at the role profile's region, else the
//      client's). Its source is another profile, resolved the same way
//      except that a source profile's own keys win over its own role (so a
//      profile may name itself as the source of its role), or the
//      credential_source Environment, Ec2InstanceMetadata or EcsContainer.
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN
//      [+ AWS_ROLE_SESSION_NAME], exchanged at the token service (STS)
//   4. container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or _TOKEN as Authorization
//   5. the instance metadata service (IMDSv2 session token first), unless
//      AWS_EC2_METADATA_DISABLED is "true"; AWS_EC2_METADATA_SERVICE_ENDPOINT
//      replaces its address.
// A source that is configured but fails ends the search with its error:
// falling through to another identity would hide the fault and could run
// the agent with other rights than intended. So does a shared or token
// file that exists but cannot be read; a profile asked for by AWS_PROFILE
// or AWS_DEFAULT_PROFILE that does not exist or holds no keys (the
// implicit "default" may be absent or keyless); a credential process
// that fails; a role that cannot be assumed: a source_profile that is
// missing or goes round in a circle ("SharedConfigAssumeRoleError: profile
// a: the source_profile settings go round in a circle: a -> b -> a -> b"),
// more than 16 source profiles in a row, an mfa_serial (a person must
// type the code); and single sign-on (signing on needs a person). When no
// source is configured, the error gives the reason each one was passed
// over, as the SDKs' chained errors do:
// "NoCredentialProviders: no valid providers in chain: environment: not
// set; shared profile default: not in /h/.aws/credentials (absent) or
// /h/.aws/config (absent); ...; instance metadata: <why it failed>".
// Credentials that carry an expiry already past are an error
// ("ExpiredCredentials: the credentials from role of profile p expired at
// ..."), as are such source credentials of a role.
//
// The metadata service is only contacted at its link-local address or at the
// endpoint the environment names. Secrets read or fetched here never appear
// in a log line or an error text.
#pragma once

#include <string>

#include "awsps/settings.h"
#include "awsps/sigv4.h"
#include "core/kit/status.h"

namespace qv::awsps {

Result<std::string> ResolveRegion(const Settings& s);

// `region` is used for the token service of the web-identity source.
Result<Credentials> ResolveCredentials(const Settings& s, const std::string& region);

// Whether a plain-http container credentials URL may be used: loopback
// hosts and the container agents' link-local addresses only.
bool ContainerHostAllowed(const std::string& url);

// The endpoint of `service` ("ssm", "sts"): AWS_ENDPOINT_URL_<SERVICE>, then
// AWS_ENDPOINT_URL (both ignored when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is
// "true"), else https://<service>.<region>.amazonaws.com.
std::string EndpointFor(const Settings& s, const std::string& service, const std::string& region);

}  // namespace qv::awsps
